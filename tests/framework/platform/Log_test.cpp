#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "support/LogCapture.h"

#include <chrono>
#include <clocale>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using vantrel::formatFixed6;
using namespace std::chrono_literals;

TEST(Log, SinkReceivesLinesInOrder) {
    vantrel::test::LogCapture capture;
    vantrel::log("first");
    vantrel::log("second");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first", "second"}));
}

TEST(Log, NumbersIgnoreTheLocale) {
    // A decimal-comma locale must not reach records, rows or log lines.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    const bool haveComma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(formatFixed6(1.5), "1.500000");
    EXPECT_EQ(formatFixed6(1734516238.25), "1734516238.250000");
    EXPECT_EQ(formatFixed6(-0.0000004), "-0.000000");
    EXPECT_EQ(vantrel::formatInt(-32768), "-32768");
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!haveComma) {
        GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; formatting checked in the C locale only";
    }
}

// Standard error that takes nothing for a while: logging goes on without waiting, what did not
// fit is dropped, and the count follows once lines are taken again.
TEST(Log, AStalledStandardErrorNeverHoldsTheCallerAndHearsWhatWasDropped) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(pipeEnds[0], F_SETPIPE_SZ, 4096);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pipeEnds[1], STDERR_FILENO);
    const std::string line(200, 'x');
    for (int i = 0; i < 4000; ++i) { // 800 KB: several times what the log queues
        vantrel::log(line);
    }
    vantrel::log("the last line");
    std::string taken;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (taken.find("log lines dropped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n > 0) {
            taken.append(buffer, static_cast<std::size_t>(n));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    while (!vantrel::flushLog(10ms)) {
        char buffer[65536];
        (void)!::read(pipeEnds[0], buffer, sizeof buffer);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_NE(taken.find("log lines dropped"), std::string::npos);
    // Lines are dropped whole: every line that arrived is complete.
    std::size_t broken = 0;
    for (std::size_t at = 0, end; (end = taken.find('\n', at)) != std::string::npos; at = end + 1) {
        const auto text = taken.substr(at, end - at);
        broken += text.find(line) == std::string::npos &&
                          text.find("dropped") == std::string::npos &&
                          text.find("the last line") == std::string::npos
                      ? 1
                      : 0;
    }
    EXPECT_EQ(broken, 0u);
}
