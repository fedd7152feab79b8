// The main of the tests that need a Qt GUI application (the clipboard): one for all of them, on the offscreen
// platform unless the environment names another.

#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
    // CTest sets the platform for the test runs; the build's listing of the tests runs without it.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
