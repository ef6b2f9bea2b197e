/*
 * Checks which socket owners a ClientOwnerPolicy lets in and which refusals are worth a log line.
 * allows answers the first question alone; admit answers both, and a refusal it marks with tell
 * starts that owner's silent minute. The time comes from a callable given to the policy, so the
 * tests move it by hand. The last tests cover the refusal text and the lookups between user names
 * and numbers.
 */
#include "server/ClientOwnerPolicy.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace relay {
namespace {

using namespace std::chrono_literals;
using Kind = PeerOwner::Kind;

constexpr uid_t kRelayUser = 1000;
constexpr uid_t kOther = 1001;
constexpr uid_t kFriend = 1002;

PeerOwner user(uid_t uid) {
    return {Kind::User, uid};
}

TEST(ClientOwnerPolicy, ServesTheRelaysUserRootAndWhomTheRulesName) {
    // An owner not found is refused even where other machines are welcome, so a failed lookup
    // never passes as another machine; only allowing all users lets it in.
    const struct {
        const char* what;
        ClientOwnerRules rules;
        bool otherHosts;
        PeerOwner owner;
        bool allowed;
    } cases[] = {
        {"the relay's own user", {}, false, user(kRelayUser), true},
        {"root", {}, false, user(0), true},
        {"another user", {}, false, user(kOther), false},
        {"a named user", {false, {kFriend}}, false, user(kFriend), true},
        {"a user not named", {false, {kFriend}}, false, user(kOther), false},
        {"another user, all allowed", {true, {}}, false, user(kOther), true},
        {"an owner not found", {false, {kFriend}}, true, {Kind::Unknown, 0}, false},
        {"an owner not found, all allowed", {true, {}}, false, {Kind::Unknown, 0}, true},
        {"another machine, loopback only", {}, false, {Kind::OtherHost, 0}, false},
        {"another machine, listening on every address", {}, true, {Kind::OtherHost, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientOwnerPolicy policy(kRelayUser, c.rules, c.otherHosts);
        EXPECT_EQ(policy.allows(c.owner), c.allowed);
        EXPECT_EQ(policy.admit(c.owner).accepted, c.allowed);
    }
    EXPECT_TRUE(ClientOwnerPolicy(kRelayUser, {}, false).checksOwners());
    EXPECT_FALSE(ClientOwnerPolicy(kRelayUser, {true, {}}, false).checksOwners());
}

// A program retrying every second leaves one line a minute, per user.
TEST(ClientOwnerPolicy, TellsEachRefusedUserOncePerMinute) {
    // The policy's clock reads this variable by reference, so adding to it moves the policy's
    // time. It starts an hour past the clock's zero, so a zero time stamp would not count as
    // recent.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    ClientOwnerPolicy policy(kRelayUser, {}, false, [&] { return now; });
    const PeerOwner unknown{Kind::Unknown, 0};

    EXPECT_TRUE(policy.admit(user(kOther)).tell);
    EXPECT_TRUE(policy.admit(user(kFriend)).tell) << "another user has a limit of its own";
    EXPECT_TRUE(policy.admit(unknown).tell);
    EXPECT_FALSE(policy.admit(user(kRelayUser)).tell) << "an accepted peer is never told";
    // The tries at 1 to 59 seconds stay silent and must not extend the limit: the next one,
    // exactly 60 seconds after the line, is told again.
    for (int second = 1; second < 60; ++second) {
        now += 1s;
        const auto verdict = policy.admit(user(kOther));
        EXPECT_FALSE(verdict.accepted);
        EXPECT_FALSE(verdict.tell) << second;
    }
    EXPECT_FALSE(policy.admit(unknown).tell);
    now += 1s;
    EXPECT_TRUE(policy.admit(user(kOther)).tell) << "a minute after the last line";
    EXPECT_TRUE(policy.admit(unknown).tell);
    EXPECT_FALSE(policy.admit(user(kOther)).tell);
}

// Many users refused at once: the memory of whom it told stays bounded, and the limit holds
// for a user told within the minute.
TEST(ClientOwnerPolicy, ManyRefusedUsersKeepTheirLimit) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    ClientOwnerPolicy policy(kRelayUser, {}, false, [&] { return now; });
    // A thousand users at one instant each get their first line, and the last of them is still
    // remembered right after.
    for (uid_t uid = 20000; uid < 21000; ++uid) {
        EXPECT_TRUE(policy.admit(user(uid)).tell);
    }
    EXPECT_FALSE(policy.admit(user(20999)).tell);
    // Past the minute for every user above, so 20000 is told again below, while the new users
    // start limits of their own.
    now += 61s;
    for (uid_t uid = 30000; uid < 30010; ++uid) {
        EXPECT_TRUE(policy.admit(user(uid)).tell);
    }
    EXPECT_FALSE(policy.admit(user(30001)).tell);
    EXPECT_TRUE(policy.admit(user(20000)).tell);
}

TEST(ClientOwnerPolicy, TheRefusalNamesTheUserAndTheWayOut) {
    EXPECT_EQ(ClientOwnerPolicy::refusalText(65534, "nobody"),
              "Refused a connection from user nobody (uid 65534): readings go only to your own "
              "programs; see --allow-user");
}

TEST(ClientOwnerPolicy, UsersAreFoundByNameOrNumber) {
    EXPECT_EQ(userByNameOrNumber("root"), std::optional<uid_t>(0));
    EXPECT_EQ(userByNameOrNumber("0"), std::optional<uid_t>(0));
    EXPECT_EQ(userByNameOrNumber("4711"), std::optional<uid_t>(4711))
        << "a number needs no entry in the user database";
    // 4294967295 is uid_t's -1, which system calls take as "no user"; 99999999999 does not fit 32
    // bits; a sign or leading space, which strtoul would accept, is refused too.
    for (const char* bad : {"", "no-such-user-here", "-1", "4294967295", "99999999999", " 0"}) {
        EXPECT_FALSE(userByNameOrNumber(bad)) << bad;
    }
    EXPECT_EQ(userName(0), "root");
    EXPECT_EQ(userName(4094967), "4094967") << "a number without a name stands for itself";
    // Holds with or without an entry for this user, since userName falls back to the number and
    // the number is read back.
    EXPECT_EQ(userByNameOrNumber(userName(::geteuid())), std::optional<uid_t>(::geteuid()));
}

} // namespace
} // namespace relay
