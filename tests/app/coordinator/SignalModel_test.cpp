#include "coordinator/SignalModel.h"

#include "decoder/ReadingDictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

namespace relay {
namespace {

vantrel::EegRecord fullRecord(int quality, int attention = 40, int meditation = 60) {
    return {attention, meditation, {1000000, 200000, 30000, 4000, 500, 60, 7, 0}, quality};
}

vantrel::ReadingBatch fullBatch(int quality) {
    vantrel::ReadingBatch batch;
    batch.data = fullRecord(quality);
    return batch;
}

vantrel::ReadingBatch rawBatch(int first, int count) {
    vantrel::ReadingBatch batch;
    for (int v = first; v < first + count; ++v) {
        batch.rawEeg.push_back(static_cast<std::int16_t>(v));
    }
    return batch;
}

// Batches as the link hands them over, taken as the window takes them.
void deliver(SignalFeed& feed, SignalModel& model) {
    auto taken = feed.take();
    for (const auto& e : taken.events) {
        model.apply(e);
    }
    // Samples the feed let go reach the model only as this number; without it the total would fall
    // short.
    model.countSkipped(taken.skippedRaw);
}

TEST(SignalModel, KeepsTheLastSamplesInOrderWithABlinkMarkWhereEachArrived) {
    SignalFeed feed;
    SignalModel model;
    // 3000 samples in batches of ten, a blink with the batches ending at 900, 1009 and 2509.
    for (int first = 0; first < 3000; first += 10) {
        auto batch = rawBatch(first - 1500, 10);
        if (first == 890 || first == 1000 || first == 2500) {
            batch.blinkStrength = 90;
        }
        feed.batchFannedOut(batch, 0);
        deliver(feed, model);
    }
    std::vector<int> expected(SignalModel::kCapacity);
    std::iota(expected.begin(), expected.end(), 3000 - 1500 - 2048);
    EXPECT_EQ(model.samples(), expected);
    // The last 2048 begin at sample 952: the first blink has scrolled out.
    EXPECT_EQ(model.blinkMarks(), (std::vector<std::size_t>{1009 - 952, 2509 - 952}));
    EXPECT_EQ(model.rawTotal(), 3000U);
    EXPECT_EQ(model.range(), std::make_pair(-548, 1499));
}

TEST(SignalModel, ContactStateFollowsEachQualityAndTheLinkLostRecord) {
    struct Case {
        int quality;
        SignalState state;
        const char* text;
    };
    const Case cases[] = {{0, SignalState::Good, "Good contact"},
                          {50, SignalState::Poor, "Poor signal (50)"},
                          {1, SignalState::Poor, "Poor signal (1)"},
                          {199, SignalState::Poor, "Poor signal (199)"},
                          {200, SignalState::NoContact, "No contact"}};
    SignalModel model;
    EXPECT_EQ(model.state(), SignalState::Waiting);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        model.apply(signalEventFrom(fullBatch(c.quality), 0));
        EXPECT_EQ(model.state(), c.state);
        EXPECT_EQ(model.stateText(), c.text);
    }
    EXPECT_EQ(model.attention(), 40);
    EXPECT_EQ(model.meditation(), 60);
    ASSERT_TRUE(model.bands());
    EXPECT_EQ((*model.bands())[0], 1000000);
    EXPECT_EQ((*model.bands())[7], 0);

    SignalFeed feed;
    feed.linkLostSent();
    deliver(feed, model);
    EXPECT_EQ(model.state(), SignalState::HeadsetOff);
    EXPECT_EQ(model.stateText(), "Headset off");
    // Samples again: the contact is unknown until the next full record says it.
    feed.batchFannedOut(rawBatch(0, 5), 0);
    deliver(feed, model);
    EXPECT_EQ(model.state(), SignalState::Waiting);
}

// A window that does not take (minimised) holds a bounded backlog; the samples that went to
// the bound still count in the rate, and the relay's drop count is the latest told.
TEST(SignalModel, FeedIsBoundedAndCountsWhatItLetGo) {
    SignalFeed feed;
    // With 44 batches of ten samples past the bound, 440 samples are let go.
    const std::size_t batches = SignalFeed::kMaxPending + 44;
    for (std::size_t i = 0; i < batches; ++i) {
        feed.batchFannedOut(rawBatch(static_cast<int>(i * 10), 10), i / 100);
    }
    auto taken = feed.take();
    EXPECT_EQ(taken.events.size(), SignalFeed::kMaxPending);
    EXPECT_EQ(taken.skippedRaw, 440U);
    EXPECT_TRUE(feed.take().events.empty());

    SignalModel model;
    auto start = SignalModel::Clock::now();
    model.reset(start);
    for (const auto& e : taken.events) {
        model.apply(e);
    }
    model.countSkipped(taken.skippedRaw);
    EXPECT_EQ(model.rawTotal(), batches * 10);
    EXPECT_EQ(model.droppedRaw(), (batches - 1) / 100);
    // Samples alone give no rate; a tick does. Times are passed in, so two seconds go by without
    // waiting.
    EXPECT_FALSE(model.rawRate());
    model.tick(start + std::chrono::seconds(2));
    ASSERT_TRUE(model.rawRate());
    EXPECT_DOUBLE_EQ(*model.rawRate(), batches * 10 / 2.0);
}

// The loop writes batches and link-lost notices while the view takes, neither waiting for
// the other: every sample is taken, or counted as let go at the bound, exactly once and in
// the order it was written, and every link-lost notice arrives.
TEST(SignalModel, FeedHandsOverToTheViewWithoutLossOrReordering) {
    SignalFeed feed;
    constexpr int kBatches = 6000;
    constexpr int kPerBatch = 5;
    constexpr int kLinkLostEvery = 500;
    std::atomic<bool> writing{true};
    std::thread loop([&] {
        for (int b = 0; b < kBatches; ++b) {
            feed.batchFannedOut(rawBatch(b * kPerBatch, kPerBatch), 0);
            if (b % kLinkLostEvery == 0) {
                feed.linkLostSent();
            }
        }
        writing = false;
    });
    std::uint64_t taken = 0;
    std::uint64_t skipped = 0;
    std::uint64_t linkLost = 0;
    int last = -1;
    bool ordered = true;
    bool consecutive = true;
    const auto takeAll = [&] {
        auto batch = feed.take();
        skipped += batch.skippedRaw;
        for (const auto& event : batch.events) {
            linkLost += event.linkLost ? 1 : 0;
            for (const int sample : event.raw) {
                ordered = ordered && sample > last;
                consecutive = consecutive && sample == last + 1;
                last = sample;
                ++taken;
            }
        }
    };
    while (writing.load()) {
        takeAll();
    }
    loop.join();
    takeAll();
    EXPECT_EQ(taken + skipped, std::uint64_t{kBatches} * kPerBatch);
    EXPECT_TRUE(ordered) << "the bound lets only the oldest waiting go";
    if (skipped == 0) {
        // Nothing went to the bound (a view that kept up): nothing is missing in between.
        EXPECT_TRUE(consecutive);
        EXPECT_EQ(linkLost, std::uint64_t{kBatches / kLinkLostEvery});
    }
}

// The event carries the batch's numbers as they are; a batch without a once-a-second record
// tells no contact state and no readings.
TEST(SignalModel, EventTakesTheBatchsNumbers) {
    vantrel::ReadingBatch batch;
    batch.rawEeg = {12, -32768, 32767};
    batch.blinkStrength = 3;
    auto event = signalEventFrom(batch, 9);
    EXPECT_EQ(event.raw, (std::vector<int>{12, -32768, 32767}));
    EXPECT_TRUE(event.blink);
    EXPECT_FALSE(event.poorSignalLevel);
    EXPECT_FALSE(event.attention);
    EXPECT_FALSE(event.bands);
    EXPECT_EQ(event.droppedRawTotal, 9U);

    batch.data = vantrel::EegRecord{53, 40, {16777215, 2, 3, 4, 5, 6, 7, 8}, 200};
    event = signalEventFrom(batch, 9);
    EXPECT_EQ(event.poorSignalLevel, 200);
    EXPECT_EQ(event.attention, 53);
    EXPECT_EQ(event.meditation, 40);
    ASSERT_TRUE(event.bands);
    EXPECT_EQ((*event.bands)[0], 16777215);
    EXPECT_EQ((*event.bands)[7], 8);
}

} // namespace
} // namespace relay
