// The list service client: the encoding of a message's facts into the query of each request, and the handling
// of the service's answer (status and body). A server thread on loopback takes the request and answers with a
// status and a body from the input.
//
// What must hold: the request line is one line of plain URL characters whose query fields decode to the facts
// exactly (encode, then decode, gives back what was encoded); an answer other than 2xx means no answer (-1);
// every result is one the routine can give.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/EngineModule.h"
#include "engine/ListService.h"
#include "engine/MessageFacts.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHome.h"
#include "fuzz/FuzzLoopback.h"
#include "platform/Settings.h"

namespace {

// The bytes a request may hold at most here; the real ones are a few hundred.
constexpr std::size_t kMaxRequest = 256 * 1024;

engine::TdatamodNonVisual& Module() {
    static engine::TdatamodNonVisual* module = [] {
        const std::string data = fuzz::PrivateHome() + "data-directory/";
        std::filesystem::create_directories(data);
        platform::TSettingsSection main = platform::TSettingsSection::ForWriting(platform::kSectionMain);
        main.WriteText("DataDirectory", data);
        main.WriteText(engine::kListServiceBaseUrlValue,
                       "http://127.0.0.1:" + std::to_string(fuzz::LoopbackListener().Port) + "/varnok/");
        return new engine::TdatamodNonVisual();  // lives as long as the process
    }();
    return *module;
}

// Takes one request and answers it; keeps the request's head.
void Answer(const std::string& reply, std::string& request) {
    int fd = accept4(fuzz::LoopbackListener().Fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    fuzz::SendAllAndShutdown(fd, reply);
    fuzz::DrainAndClose(fd);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The fields of a query ("a=1&b=2"), percent-decoded; a malformed escape fails the run.
std::map<std::string, std::string> DecodeQuery(std::string_view query) {
    std::map<std::string, std::string> fields;
    while (!query.empty()) {
        std::string_view field = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), field.size() + 1));
        std::size_t equals = field.find('=');
        fuzz::Require(equals != std::string_view::npos, "every query field has a value");
        std::string value;
        for (std::size_t i = equals + 1; i < field.size(); ++i) {
            if (field[i] != '%') {
                value += field[i];
                continue;
            }
            fuzz::Require(i + 2 < field.size() && HexValue(field[i + 1]) >= 0 && HexValue(field[i + 2]) >= 0,
                          "an escape is % and two upper-case hexadecimal digits");
            value += static_cast<char>(HexValue(field[i + 1]) * 16 + HexValue(field[i + 2]));
            i += 2;
        }
        fields[std::string(field.substr(0, equals))] = value;
    }
    return fields;
}

bool IsUrlCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%&=?/:").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string fields[5];
    for (std::string& field : fields) field = input.ConsumeRandomLengthString(128);
    const int routine = input.ConsumeIntegralInRange(0, 2);
    const int32_t blockType = input.ConsumeIntegral<int32_t>();
    const int status = input.ConsumeIntegralInRange(100, 599);
    const std::string body = input.ConsumeRemainingBytesAsString();

    // The facts arrive as the engine's callers give them: short strings, a length byte before the text.
    std::string shortStrings[5];
    for (int i = 0; i < 5; ++i) shortStrings[i] = static_cast<char>(fields[i].size()) + fields[i];
    auto bytes = [&](int i) { return reinterpret_cast<const uint8_t*>(shortStrings[i].data()); };
    const engine::TMessageFacts facts = engine::CopyFacts(bytes(0), bytes(1), bytes(2), bytes(3), bytes(4));
    const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " Answer\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;

    engine::TdatamodNonVisual& module = Module();
    std::string request;
    std::thread server(Answer, std::cref(reply), std::ref(request));
    int16_t result = -1;
    {
        std::scoped_lock lock(module.EngineLock);
        if (routine == 0) result = engine::Global_CheckBlock(module, facts);
        if (routine == 1) result = engine::Global_Block(module, facts, blockType);
        if (routine == 2) result = engine::Global_UnBlock(module, facts, blockType);
    }
    server.join();

    fuzz::Require(result >= -1 && result <= 2, "a result the routine can give");
    fuzz::Require(result == -1 || (status >= 200 && status <= 299), "only a success answer gives a result");
    std::string_view line(request);
    line = line.substr(0, line.find("\r\n"));
    fuzz::Require(line.starts_with("GET /varnok/") && line.ends_with(" HTTP/1.1"), "one GET of the service");
    std::string_view target = line.substr(4, line.size() - 4 - 9);
    fuzz::Require(std::all_of(target.begin(), target.end(), IsUrlCharacter), "the request holds URL characters only");
    std::map<std::string, std::string> query = DecodeQuery(target.substr(target.find('?') + 1));
    fuzz::Require(query["Sender"] == facts.Sender && query["from"] == facts.From &&
                      query["recipient"] == facts.Recipient && query["subject"] == facts.Subject &&
                      query["Domain"] == facts.Domain,
                  "the query decodes to the facts");
    fuzz::Require(routine == 0 || query["BlockType"] == std::to_string(blockType), "the rule kind is sent as it is");
    return 0;
}
