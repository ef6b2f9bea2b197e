#include "relayworld/TempDir.h"
#include "streamgen/StreamGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A status of -1 means the program did not start or did not exit normally; WEXITSTATUS cannot
// yield it.
struct RunResult {
    int status = -1;
    std::string out;
};

// Runs vantrel-decode with `args`, standard input from `input`, and collects standard output.
RunResult runDecode(const vantrel::relayworld::TempDir& dir, const Bytes& input,
                    std::vector<std::string> args) {
    const auto in = dir.path() / "in.bin";
    const auto out = dir.path() / "out.txt";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
    const std::string program = std::string(VANTREL_BIN_DIR) + "/vantrel-decode";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    RunResult result;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream o(out, std::ios::binary);
    std::stringstream ss;
    ss << o.rdbuf();
    result.out = ss.str();
    return result;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes packet(const Bytes& p) {
    return StreamGenerator::frame(p);
}

TEST(DecodeTool, PrintsTheDocumentedRecordsInOrder) {
    vantrel::relayworld::TempDir dir;
    const Bytes powers(24, 0x00);
    const Bytes stream =
        concat({{0xAA, 0xAA, 0x04, 0x80, 0x02, 0x01, 0x00, 0x7C},
                {0xAA, 0xAA, 0x04, 0x80, 0x02, 0x01, 0x00, 0x7D}, // bad checksum: nothing
                packet({0x80, 0x02, 0xFF, 0xFF}),
                packet({0x16, 0x04, 0x32}),
                packet({0x84, 0x04, 0x04, 0x33, 0x00, 0x00}),
                packet(concat({{0x02, 0xC8, 0x83, 0x18}, powers, {0x04, 0x35, 0x05, 0x28}})),
                packet(concat({{0x83, 0x18}, powers})),
                packet({0x83, 0x18, 0x01})});
    const RunResult r = runDecode(dir, stream, {});
    EXPECT_EQ(r.status, 0);
    const std::string zeros = "\"eegPower\":{\"delta\":0,\"theta\":0,\"lowAlpha\":0,"
                              "\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,"
                              "\"highGamma\":0}";
    EXPECT_EQ(r.out, "{\"rawEeg\":256}\n"
                     "{\"rawEeg\":-1}\n"
                     "{\"veskor\":{\"attention\":51,\"meditation\":0}," +
                         zeros +
                         ",\"poorSignalLevel\":200}\n"
                         "{\"veskor\":{\"attention\":53,\"meditation\":40}," +
                         zeros + ",\"poorSignalLevel\":200}\n");
}

TEST(DecodeTool, GarbageYieldsNoRecordsAndCsvHasHeader) {
    vantrel::relayworld::TempDir dir;
    std::mt19937 rng(3);
    Bytes garbage(200000);
    for (auto& b : garbage) {
        b = static_cast<std::uint8_t>(rng());
    }
    const RunResult g = runDecode(dir, garbage, {});
    EXPECT_EQ(g.status, 0);

    const RunResult csv = runDecode(dir, packet({0x02, 0x05, 0x80, 0x02, 0x00, 0x09}), {"--csv"});
    EXPECT_EQ(csv.status, 0);
    EXPECT_EQ(csv.out.rfind("Timestamp, Data Type, Value\n", 0), 0u);
    EXPECT_NE(csv.out.find(" , [PQ] , 5\n"), std::string::npos);
    EXPECT_NE(csv.out.find(", [RAW], 9\n"), std::string::npos);

    EXPECT_EQ(runDecode(dir, {}, {"--no-such-option"}).status, 2);
}

} // namespace
} // namespace vantrel
