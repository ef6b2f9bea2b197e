/*
 * Checks the defaults store against its file: values are set in memory, synchronize writes them
 * out, and a new UserDefaults on the same path reads them back. The tests cover a missing, a
 * damaged and an unwritable file, readers and writers on several threads, and the one store shared
 * by the process. Where it matters what was really saved, they open a second store or read the
 * file directly instead of asking the store that wrote it.
 */
#include "platform/NumberFormat.h"
#include "platform/UserDefaults.h"

#include "relayworld/TempDir.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace vantrel {
namespace {

using vantrel::relayworld::readText;
using vantrel::relayworld::writeText;

using test::LogCapture;
using vantrel::relayworld::TempDir;

TEST(UserDefaults, ValuesSurviveARestartWithTheirTypes) {
    TempDir dir;
    // The folder does not exist yet; the first save has to create it.
    const auto file = dir.path() / "vantrel-relay" / "defaults.plist";
    {
        // The block ends this store before the next one opens, so the values checked below can
        // come only from the file.
        UserDefaults defaults(file);
        defaults.setBoolForKey(true, "autoStart");
        defaults.setBoolForKey(false, "enableLogging");
        defaults.setObjectForKey(PlistValue("1.0.0"), "defaultVersion");
        defaults.setIntegerForKey(-7, "count");
        defaults.setDoubleForKey(0.02, "interval");
        // Set and removed before the save, so the key must not turn up in the file.
        defaults.setObjectForKey(PlistValue("gone"), "removed");
        defaults.removeObjectForKey("removed");
        ASSERT_TRUE(defaults.synchronize());
    }
    UserDefaults again(file);
    EXPECT_TRUE(again.boolForKey("autoStart"));
    EXPECT_FALSE(again.boolForKey("enableLogging"));
    // boolForKey answers false for a stored false and for a missing key alike; only objectForKey
    // tells them apart.
    EXPECT_TRUE(again.objectForKey("enableLogging").has_value());
    EXPECT_EQ(again.objectForKey("autoStart"), PlistValue(true));
    EXPECT_EQ(again.stringForKey("defaultVersion"), "1.0.0");
    EXPECT_EQ(again.integerForKey("count"), -7);
    EXPECT_DOUBLE_EQ(again.doubleForKey("interval"), 0.02);
    EXPECT_FALSE(again.objectForKey("removed"));
    EXPECT_FALSE(again.objectForKey("neverSet"));
    EXPECT_FALSE(again.boolForKey("neverSet"));
    EXPECT_FALSE(again.stringForKey("neverSet"));
}

TEST(UserDefaults, GettersConvertAsThePlatformDoes) {
    TempDir dir;
    UserDefaults defaults(dir.path() / "d.plist");
    defaults.setObjectForKey(PlistValue("YES"), "textYes");
    defaults.setObjectForKey(PlistValue("12"), "textNumber");
    defaults.setIntegerForKey(1, "one");
    defaults.setDoubleForKey(2.5, "real");
    defaults.setObjectForKey(PlistValue(PlistData{{1, 2}}), "data");

    EXPECT_TRUE(defaults.boolForKey("textYes"));
    EXPECT_TRUE(defaults.boolForKey("one"));
    EXPECT_EQ(defaults.integerForKey("textNumber"), 12);
    // The fraction is cut off: 2.5 gives 2.
    EXPECT_EQ(defaults.integerForKey("real"), 2);
    // The same stored "YES" is true as a bool but 0 as an integer, because it holds no digits.
    EXPECT_EQ(defaults.integerForKey("textYes"), 0);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey("textNumber"), 12.0);
    EXPECT_EQ(defaults.stringForKey("one"), "1");
    EXPECT_EQ(defaults.stringForKey("real"), "2.5");
    // Data has no text form, so the answer is empty rather than some rendering of the bytes.
    EXPECT_FALSE(defaults.stringForKey("data"));
    EXPECT_FALSE(defaults.boolForKey("data"));
}

TEST(UserDefaults, MissingFileStartsEmptySaidOnceAndIsNotCreatedUntilSaved) {
    TempDir dir;
    const auto file = dir.path() / "none" / "defaults.plist";
    // Must exist before the store, or a line logged while the store opens would be missed.
    LogCapture log;
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.objectForKey("autoStart"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(file.string()), std::string::npos);

    EXPECT_TRUE(defaults.synchronize()); // nothing changed: nothing to write
    EXPECT_FALSE(std::filesystem::exists(file));
    defaults.setBoolForKey(true, "autoStart");
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_TRUE(std::filesystem::exists(file));
    // Still the one line from the start: neither the saves nor the creation of the file adds
    // another.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(UserDefaults, CorruptFileIsKeptAsideNeverOverwritten) {
    TempDir dir;
    const auto file = dir.path() / "defaults.plist";
    // Breaks off after a key with no value, so it cannot be parsed.
    const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>autoStart</key>";
    writeText(file, damaged);
    LogCapture log;
    {
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.objectForKey("autoStart"));
        defaults.setBoolForKey(true, "autoStart");
        ASSERT_TRUE(defaults.synchronize());
    }
    // The damaged text is kept unchanged under a new name, while the save above put a fresh file
    // in its old place.
    EXPECT_EQ(readText(dir.path() / "defaults.plist.corrupt"), damaged);
    EXPECT_TRUE(log.contains("defaults.plist.corrupt"));
    EXPECT_TRUE(UserDefaults(file).boolForKey("autoStart"));

    // A second damaged file does not replace the first one rescued.
    writeText(file, "second damage");
    // Opening the store is enough to move the damaged file aside; no value is read or set here.
    UserDefaults third(file);
    EXPECT_EQ(readText(dir.path() / "defaults.plist.corrupt"), damaged);
    // The name is already taken, so the next rescue gets a number: .corrupt, then .corrupt.1.
    EXPECT_EQ(readText(dir.path() / "defaults.plist.corrupt.1"), "second damage");
}

TEST(UserDefaults, AReaderNeverSeesAHalfWrittenFile) {
    TempDir dir;
    const auto file = dir.path() / "defaults.plist";
    UserDefaults defaults(file);
    // Values of very different sizes make a torn file likely if the write were in place.
    const std::string small = "s";
    const std::string large(256 * 1024, 'L');
    defaults.setObjectForKey(PlistValue(small), "payload");
    // Saved once before the reader starts, so that a file not there yet cannot count as a failure.
    ASSERT_TRUE(defaults.synchronize());

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto result = readPropertyListFile(file);
            // The payload key is in each version written, so a read without it, or without a
            // dictionary, caught the file in between.
            if (!result.dictionary || !result.dictionary->contains("payload")) {
                failures.fetch_add(1);
            }
            reads.fetch_add(1);
        }
    });
    // Goes on until there have been at least 200 saves and 50 reads; a fixed number of saves could
    // be over before the reader had really started.
    for (int i = 0; i < 200 || reads.load() < 50; ++i) {
        defaults.setObjectForKey(PlistValue(i % 2 == 0 ? large : small), "payload");
        ASSERT_TRUE(defaults.synchronize());
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(failures.load(), 0) << "of " << reads.load() << " reads";
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    TempDir dir;
    const auto file = dir.path() / "defaults.plist";
    UserDefaults defaults(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&defaults, t] {
            for (int i = 0; i < 50; ++i) {
                // The thread number is part of the key, so no two writers share one: k0-0 to
                // k3-49, 4 times 50 keys.
                const std::string key = "k" + formatInt(t) + "-" + formatInt(i);
                defaults.setIntegerForKey(i, key);
                (void)defaults.boolForKey(key);
                // Saving after each value makes the saves of four threads overlap; one that put an
                // older state over a newer one could lose keys.
                defaults.synchronize();
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    ASSERT_TRUE(defaults.synchronize());
    // Read from the file, as the store's memory would not show a key lost on the way to disk.
    const auto saved = readPropertyListFile(file);
    ASSERT_TRUE(saved.dictionary);
    EXPECT_EQ(saved.dictionary->size(), 200u);
}

TEST(UserDefaults, FailedSaveIsReportedAndLogged) {
    TempDir dir;
    writeText(dir.path() / "file", "x");
    LogCapture log;
    // The parent of this path is a regular file, so no folder can be made there. That fails for
    // root as well, which a folder without write permission would not.
    UserDefaults defaults(dir.path() / "file" / "defaults.plist");
    defaults.setBoolForKey(true, "autoStart");
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_TRUE(log.contains("could not be saved"));
    // The value stays in memory for the rest of the run.
    EXPECT_TRUE(defaults.boolForKey("autoStart"));
}

TEST(UserDefaults, StandardStoreUsesThePathChosenBeforeFirstUse) {
    TempDir dir;
    const auto file = dir.path() / "standard.plist";
    // The path can be set only until the standard store is first used, so this test needs a
    // process in which nothing has used that store before.
    ASSERT_TRUE(setStandardUserDefaultsPath(file));
    UserDefaults& standard = standardUserDefaults();
    EXPECT_EQ(standard.path(), file);
    EXPECT_EQ(&standard, &standardUserDefaults());
    // Refused now that the store exists; the path checked next is still the first one.
    EXPECT_FALSE(setStandardUserDefaultsPath(dir.path() / "other.plist"));
    EXPECT_EQ(standardUserDefaults().path(), file);
}

} // namespace
} // namespace vantrel
