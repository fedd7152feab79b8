// The preview of a 20 MB message: reading it for the viewer, opening the main window on it (the inbox loaded
// and the message shown, cut), and filling its whole text into the raw-text box a piece at a time from the
// event loop, with the longest time the window's thread was held by one piece (the goal: well under the
// 2 s after which a desktop calls a window frozen). On the offscreen platform.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <algorithm>
#include <memory>
#include <string>

#include "WindowFixture.h"
#include "mainwindow/FormMainWindow.h"
#include "mainwindow/FrameMessages.h"
#include "mainwindow/MessagePreview.h"

namespace {

constexpr std::size_t kMessageSize = 20 * 1024 * 1024;
constexpr const char* kLastLine = "<p>THE END</p></body></html>";

const std::string& HugeMessage() {
    static const std::string message = [] {
        std::string text = "From: spam@junk.example\r\nSubject: Huge\r\nContent-Type: text/html\r\n\r\n<html><body>";
        while (text.size() < kMessageSize)
            text += "<p>Lorem <b>ipsum</b> dolor sit amet, <i>consectetur</i> adipiscing elit</p>\r\n";
        return text + kLastLine;
    }();
    return message;
}

void BM_PreviewMessage(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mainwindow::PreviewMessage(HugeMessage()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HugeMessage().size()));
}
BENCHMARK(BM_PreviewMessage)->Unit(benchmark::kMillisecond);

// The tables with the one message, shared by the window benchmarks.
windowtest::TWindowFixture& Tables() {
    static windowtest::TWindowFixture* tables = [] {
        auto* fixture = new windowtest::TWindowFixture;
        const int32_t home = fixture->AddAccount("Home");
        fixture->LoadAccounts();
        fixture->AddMessage(home, HugeMessage(), "spam@junk.example", "Huge");
        return fixture;
    }();
    return *tables;
}

void BM_OpenWindow(benchmark::State& state) {
    windowtest::TWindowFixture& tables = Tables();
    for (auto _ : state) {
        auto window = std::make_unique<mainwindow::TFormMainScreen>(tables.Server(), tables.Exports());
        window->show();
        QApplication::processEvents();
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenWindow)->Unit(benchmark::kMillisecond);

void BM_FillWholeText(benchmark::State& state) {
    windowtest::TWindowFixture& tables = Tables();
    double longestMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto window = std::make_unique<mainwindow::TFormMainScreen>(tables.Server(), tables.Exports());
        window->show();
        mainwindow::TfrmeInbox& inbox = *window->frmeInbox1;
        state.ResumeTiming();
        inbox.butShowWhole->click();
        QElapsedTimer piece;
        while (inbox.memoDetails->document()->lastBlock().text() != kLastLine) {
            piece.start();
            QApplication::processEvents();
            longestMs = std::max(longestMs, static_cast<double>(piece.nsecsElapsed()) / 1e6);
        }
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
    state.counters["longest_piece_ms"] = longestMs;
}
BENCHMARK(BM_FillWholeText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
