// The bridge's command line, broker addresses, credentials files and retry waits.

#include "Backoff.h"
#include "BridgeOptions.h"

#include "relayworld/TempDir.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;

// Parses with a fixed machine name and number, so the defaults built from them can be compared as
// whole strings: "lab-3" shows up in both the topic and the client id, 4242 only in the client id.
// The command line tests go through this helper and get back either options or an error text. The
// broker address and credentials tests call their own parsers directly, and the retry waits are
// drawn from seeded Backoff objects without sleeping.
ParsedBridgeOptions parse(const std::vector<std::string>& args) {
    return parseBridgeOptions(args, "lab-3", 4242);
}

TEST(BridgeOptions, DefaultsNameTheMachine) {
    auto parsed = parse({});
    // An assertion rather than an expectation, because the next line dereferences the options; on
    // failure the parser's own error is printed.
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto& o = *parsed.options;
    EXPECT_EQ(o.relay.host, "127.0.0.1");
    EXPECT_EQ(o.relay.port, 13854);
    EXPECT_EQ(o.broker.host, "127.0.0.1");
    EXPECT_EQ(o.broker.port, 1883);
    EXPECT_FALSE(o.tls);
    EXPECT_EQ(o.topic, "vantrel/lab-3");
    EXPECT_EQ(o.clientId, "vantrel-mqtt-lab-3-4242");
    EXPECT_EQ(o.batchMs, 20);
    EXPECT_EQ(o.rawQos, 1);
    EXPECT_EQ(o.backlogSeconds, 10);
    EXPECT_EQ(o.keepAliveSeconds, 15);
    EXPECT_FALSE(o.credentialsFile);
}

TEST(BridgeOptions, ReadsEveryOption) {
    // Mixes the two ways to give a value, as the next argument and after an equals sign. The
    // relay's IPv6 address needs its brackets to set it apart from the port.
    auto parsed = parse({"--relay",
                         "[::1]:2000",
                         "--broker=mqtts://broker.lab:9883",
                         "--cafile",
                         "ca.pem",
                         "--client-id",
                         "bench-7",
                         "--credentials",
                         "secret",
                         "--topic",
                         "lab/bench-7/",
                         "--batch-ms",
                         "0",
                         "--qos",
                         "2",
                         "--backlog-s",
                         "60",
                         "--keepalive-s",
                         "3",
                         "--verbose"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto& o = *parsed.options;
    EXPECT_EQ(o.relay.host, "::1");
    EXPECT_EQ(o.relay.port, 2000);
    EXPECT_EQ(o.broker.host, "broker.lab");
    EXPECT_EQ(o.broker.port, 9883);
    EXPECT_TRUE(o.tls);
    EXPECT_EQ(o.cafile, std::filesystem::path("ca.pem"));
    EXPECT_EQ(o.clientId, "bench-7");
    EXPECT_EQ(o.credentialsFile, std::filesystem::path("secret"));
    // The trailing slash of "lab/bench-7/" is gone, so a prefix given with or without it yields
    // the same topic.
    EXPECT_EQ(o.topic, "lab/bench-7");
    // Zero is the lowest accepted value, not a sign that the option is absent, which would give
    // 20.
    EXPECT_EQ(o.batchMs, 0);
    EXPECT_EQ(o.rawQos, 2);
    EXPECT_EQ(o.backlogSeconds, 60);
    EXPECT_EQ(o.keepAliveSeconds, 3);
    EXPECT_TRUE(o.verbose);
    // Help and version succeed as parses: they come back as options with a flag set, without an
    // error and without needing other arguments.
    EXPECT_TRUE(parse({"--help"}).options->help);
    EXPECT_TRUE(parse({"-h"}).options->help);
    EXPECT_TRUE(parse({"--version"}).options->version);
}

TEST(BridgeOptions, BadCommandLinesSayWhy) {
    struct Case {
        std::vector<std::string> args;
        // Only a part of the expected message, so an entry may leave out the beginning or the end.
        std::string error;
    };
    // Each entry breaks one rule. "::1:80" fails because without brackets the port can't be told
    // from the address, ports 0 and 70000 lie just outside or well beyond 1 to 65535, and "20ms"
    // and "1.5" show that the whole value must be an integer. The --cafile entry fails although
    // its value is fine, since the default broker is not an mqtts one. Every entry needs at least
    // one argument, as the loop reads the first for its messages.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--relay"}, "missing value for --relay"},
        {{"--relay", "localhost"}, "bad value 'localhost' for --relay: HOST:PORT"},
        {{"--relay", "::1:80"}, "for --relay: HOST:PORT (an IPv6 address in brackets)"},
        {{"--relay", "host:0"}, "for --relay: HOST:PORT"},
        {{"--relay", "host:70000"}, "for --relay: HOST:PORT"},
        {{"--broker", "tcp://host"}, "for --broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {{"--broker", "mqtt://"}, "for --broker: mqtt://HOST[:PORT]"},
        {{"--broker", "mqtt://host:x"}, "for --broker: mqtt://HOST[:PORT]"},
        {{"--broker", "mqtt://host/path"}, "for --broker: mqtt://HOST[:PORT]"},
        {{"--broker", "mqtt://user:pw@host"}, "put them in a --credentials file"},
        {{"--cafile", "ca.pem"}, "--cafile needs an mqtts:// broker"},
        {{"--topic", "lab/#"}, "bad value 'lab/#' for --topic: a topic prefix without '+' or '#'"},
        {{"--topic", "lab/+/x"}, "for --topic: a topic prefix"},
        {{"--topic", ""}, "for --topic: a topic prefix"},
        {{"--client-id", ""}, "for --client-id: a client id that is not empty"},
        {{"--batch-ms", "-1"}, "for --batch-ms: milliseconds from 0 to 10000"},
        {{"--batch-ms=20ms"}, "bad value '20ms' for --batch-ms"},
        {{"--qos", "3"}, "for --qos: 0, 1 or 2"},
        {{"--backlog-s", "3601"}, "for --backlog-s: seconds from 0 to 3600"},
        {{"--keepalive-s", "0"}, "for --keepalive-s: seconds from 1 to 3600"},
        {{"--keepalive-s", "1.5"}, "for --keepalive-s: seconds from 1 to 3600"},
        {{"extra"}, "unexpected argument extra"},
        {{"--password", "x"}, "unknown option --password"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        EXPECT_FALSE(parsed.options) << c.args.front();
        EXPECT_NE(parsed.error.find(c.error), std::string::npos)
            << c.args.front() << ": " << parsed.error;
    }
}

TEST(BridgeOptions, BrokerAddresses) {
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        bool tls;
    };
    // The scheme picks both the TLS flag and the port used when none is given: 1883 for mqtt, 8883
    // for mqtts. A bare slash at the end is accepted, while the command line cases above refuse a
    // path. Brackets are stripped from the host.
    const std::vector<Case> cases = {
        {"mqtt://127.0.0.1", "127.0.0.1", 1883, false},
        {"mqtt://broker:1884/", "broker", 1884, false},
        {"mqtts://broker", "broker", 8883, true},
        {"mqtts://[::1]", "::1", 8883, true},
        {"mqtt://[fe80::1]:1999", "fe80::1", 1999, false},
    };
    for (const auto& c : cases) {
        auto parsed = parseBrokerUrl(c.url);
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(parsed->first.host, c.host) << c.url;
        EXPECT_EQ(parsed->first.port, c.port) << c.url;
        EXPECT_EQ(parsed->second, c.tls) << c.url;
    }
}

TEST(BridgeOptions, CredentialsFiles) {
    vantrel::relayworld::TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::string username; // empty: refused
        std::string password;
        std::string error;
        std::optional<uid_t> owner = std::nullopt; // else the test's own user
    };
    // A value runs from the first equals sign to the line's end, so "password=p=q" gives "p=q" and
    // spaces stay; a carriage return before the line feed is not part of it. The password may be
    // missing, the username may not. A misspelt key is an error with its line number rather than
    // being skipped.
    const std::vector<Case> cases = {
        {"owner only", "username=lab\npassword=s3cret word\n", 0600, "lab", "s3cret word", ""},
        {"read-only, CR LF, comments", "# broker\r\nusername=lab\r\npassword=p=q\r\n", 0400, "lab",
         "p=q", ""},
        {"no password", "username=lab\n", 0600, "lab", "", ""},
        {"readable by the group", "username=lab\npassword=x\n", 0640, "", "",
         "others than its owner may read or change it (mode 0640); chmod 600"},
        {"readable by everyone", "username=lab\npassword=x\n", 0644, "", "", "(mode 0644)"},
        {"writable by the group", "username=lab\npassword=x\n", 0620, "", "", "(mode 0620)"},
        {"no user", "password=x\n", 0600, "", "", "has no username=... line"},
        {"a stray line", "username=lab\npasword=x\n", 0600, "", "",
         "line 2 of the credentials file"},
        // Its owner may rewrite it whatever the mode says: another user's file is refused,
        // root's taken.
        {"owned by another user", "username=lab\npassword=x\n", 0600, "", "",
         "belongs to user 65534, not to you or root", test::kNobody},
        {"owned by root", "username=lab\npassword=x\n", 0600, "lab", "x", "", 0},
    };
    // Gives each case a new file, so none has to overwrite one that an earlier case made read-only
    // or gave to another user.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / ("credentials-" + std::to_string(n++));
        vantrel::relayworld::writeText(file, c.text);
        // Set after writing, since a file of mode 0400 could not be opened for writing by an
        // ordinary user. An explicit chmod also gives the exact mode, whatever the umask.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // A file the test creates already belongs to its effective user, so when running as root
        // the root-owned case needs no change of owner and goes straight on.
        if (c.owner && *c.owner != ::geteuid()) {
            if (::geteuid() != 0) {
                continue; // only root can give a file away
            }
            // A group of -1 leaves the file's group as it is.
            ASSERT_EQ(::chown(file.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
        }
        auto read = readCredentialsFile(file);
        if (c.username.empty()) {
            EXPECT_FALSE(read.credentials);
            EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
            // The refused files all hold x as the value of their last line. The line feed is part
            // of the search because a lone x could also occur in the file's path or the message's
            // own words.
            EXPECT_EQ(read.error.find("x\n"), std::string::npos) << "shows the password";
        } else {
            ASSERT_TRUE(read.credentials) << read.error;
            EXPECT_EQ(read.credentials->username, c.username);
            EXPECT_EQ(read.credentials->password, c.password);
        }
    }
    EXPECT_NE(readCredentialsFile(dir.path() / "missing").error.find("cannot open"),
              std::string::npos);
    // The directory exists, so it has to be refused for its kind, with another message than a
    // missing path gets.
    EXPECT_NE(readCredentialsFile(dir.path()).error.find("no regular file"), std::string::npos);
}

TEST(Backoff, DoublesUpToTheCapWithSpread) {
    Backoff backoff(1000ms, 8000ms, 7);
    // The waits before spreading: doubled from the first argument until they reach the second,
    // then constant.
    const std::vector<long> bases = {1000, 2000, 4000, 8000, 8000, 8000};
    for (long base : bases) {
        const auto wait = backoff.next().count();
        // The spread is a fifth either way, and the cap holds after it: a base of 2000 allows 1600
        // to 2400, but 8000 allows only 6400 to 8000.
        EXPECT_GE(wait, base - base / 5);
        EXPECT_LE(wait, std::min(8000L, base + base / 5));
    }
    backoff.reset();
    // Back at the first step, 1000 plus a fifth. Without the reset the wait would still be at
    // least 6400.
    EXPECT_LE(backoff.next().count(), 1200);
    // Two bridges that failed together wait differently.
    Backoff a(1000ms, 8000ms, 1);
    // Differs from the other only in its seed, so unequal waits can come only from the spread.
    Backoff b(1000ms, 8000ms, 2);
    int same = 0;
    for (int i = 0; i < 5; ++i) {
        same += a.next() == b.next();
    }
    // Two seeds may agree on a single wait by chance, so only five equal pairs out of five fail.
    EXPECT_LT(same, 5);
}

} // namespace
} // namespace vantrel::mqtt
