// Captured headset streams replayed through the virtual headset into the real relay: a raw
// client must receive exactly the records stored beside each stream, in the same order.

#include "support/LoopbackClient.h"
#include "support/RelayMessages.h"
#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

std::filesystem::path streamDir() {
    return std::filesystem::path(VANTREL_FIXTURE_DIR) / "streams";
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool isRaw(const std::string& record) {
    return record.rfind("{\"rawEeg\":", 0) == 0;
}

std::vector<std::string> ofKind(const std::vector<std::string>& records, bool raw) {
    std::vector<std::string> kept;
    std::copy_if(records.begin(), records.end(), std::back_inserter(kept),
                 [raw](const std::string& r) { return isRaw(r) == raw; });
    return kept;
}

// For every record that is not a raw sample, how many raw samples stand before it.
std::vector<std::size_t> rawsBeforeEachOther(const std::vector<std::string>& records) {
    std::vector<std::size_t> counts;
    std::size_t raws = 0;
    for (const auto& r : records) {
        if (isRaw(r)) {
            ++raws;
        } else {
            counts.push_back(raws);
        }
    }
    return counts;
}

// Where the two sequences part, for a readable failure instead of two thousand lines.
std::string firstDifference(const std::vector<std::string>& expected,
                            const std::vector<std::string>& received) {
    auto [e, r] = std::mismatch(expected.begin(), expected.end(), received.begin(), received.end());
    if (e == expected.end() && r == received.end()) {
        return "";
    }
    const auto at = static_cast<std::size_t>(e - expected.begin());
    return "record " + std::to_string(at) + " of " + std::to_string(expected.size()) +
           " expected: " + (e == expected.end() ? "<end>" : *e) +
           " received: " + (r == received.end() ? "<end>" : *r) + " (received " +
           std::to_string(received.size()) + ")";
}

struct ReplayCase {
    std::string stream;   // fixture name without extension
    std::string dispatch; // --dispatch-interval of the relay
};

void PrintTo(const ReplayCase& c, std::ostream* os) {
    *os << c.stream << " with dispatch interval " << c.dispatch;
}

std::string caseName(const testing::TestParamInfo<ReplayCase>& info) {
    std::string name = info.param.stream + (info.param.dispatch == "0" ? "_Immediate" : "_Batched");
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class Replay : public testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, RawClientReceivesTheStoredRecordsInOrder) {
    const auto& param = GetParam();
    const auto stream = streamDir() / (param.stream + ".bin");
    const auto expected = readLines(streamDir() / (param.stream + ".expected"));
    ASSERT_GT(expected.size(), 2u) << "missing expectation for " << stream;

    TestWorld world;
    // The relay and the client first: the stream starts playing as soon as the headset is
    // ready. Told that there is no headset yet, the client is surely configured, so the
    // opening finds it; a client whose configuration the relay reads after the opening would
    // get the stream without the opening's record.
    auto& relay = world.startRelay({"--dispatch-interval", param.dispatch});
    LoopbackClient raw(world.port());
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& bytes) { return bytes.find(kLinkLostRecord) != std::string::npos; },
        10s))
        << relay.stderrText();
    world.startSim({"--replay", stream.string()});

    // The stream plays at the line rate; the headset then falls silent and the relay says so.
    // The link-lost records before the opening's no-contact record are the news that there
    // was no headset yet, not the stream's end.
    const auto playTime =
        std::chrono::milliseconds(std::filesystem::file_size(stream) * 1000 / 5760);
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& bytes) {
            const auto opening = bytes.find(kNoContactRecord);
            return opening != std::string::npos &&
                   bytes.find(kLinkLostRecord, opening) != std::string::npos;
        },
        playTime + 10s))
        << "no opening, or no link-lost record after the replay\n"
        << relay.stderrText();

    std::vector<std::string> received;
    bool opened = false;
    for (const auto& m : splitMessages(raw.received())) {
        opened = opened || m.object + m.ending == kNoContactRecord;
        if (!opened) {
            ASSERT_EQ(m.object, kLinkLostRecord) << "before the opening";
            continue;
        }
        received.push_back(m.object);
        if (m.object == kLinkLostRecord) {
            break;
        }
        // The fixed no-contact record keeps its lone CR; every reading is one CR LF line.
        if (m.object + m.ending != kNoContactRecord) {
            ASSERT_EQ(m.ending, "\r\n") << "after " << m.object;
        }
    }
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front() + "\r", kNoContactRecord);

    // Within one hand-over a blink or full record goes behind the raw records of the same
    // batch (raw, blink, full record is the relay's framing order), so a record may come later
    // than the decoder formed it, never earlier; each kind keeps its own order and nothing is
    // lost or added.
    EXPECT_EQ(firstDifference(ofKind(expected, true), ofKind(received, true)), "");
    EXPECT_EQ(firstDifference(ofKind(expected, false), ofKind(received, false)), "");
    const auto expectedAt = rawsBeforeEachOther(expected);
    const auto receivedAt = rawsBeforeEachOther(received);
    for (std::size_t i = 0; i < std::min(expectedAt.size(), receivedAt.size()); ++i) {
        EXPECT_GE(receivedAt[i], expectedAt[i])
            << "record " << ofKind(expected, false)[i] << " came before raw samples decoded "
            << "ahead of it";
    }
}

std::vector<ReplayCase> allCases() {
    std::vector<ReplayCase> cases;
    for (const char* stream : {"clean-blinks", "noise-between-packets", "bad-checksums",
                               "cut-mid-packet", "quality-200-stretch", "mixed"}) {
        for (const char* dispatch : {"0", "0.02"}) {
            cases.push_back({stream, dispatch});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, Replay, testing::ValuesIn(allCases()), caseName);

} // namespace
} // namespace relay::e2e
