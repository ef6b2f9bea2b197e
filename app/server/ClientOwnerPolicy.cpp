/*
 * Judges an arriving peer by the owner of its socket and limits how often refusals reach the log.
 * A verdict comes from rules fixed at construction; only a refusal goes on to the mutex-guarded
 * table of last logged times. The free functions below turn user ids into login names and back
 * through the system's user database.
 */
#include "server/ClientOwnerPolicy.h"

#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace relay {

namespace {

/// Refused owners remembered at most; past it those told more than a minute ago are forgotten.
constexpr std::size_t kRememberedOwners = 256;

/// A buffer large enough for a passwd entry on this system.
std::vector<char> passwdBuffer() {
    // sysconf gives -1 when the system sets no size, so the fallback of 16384 bytes applies.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

} // namespace

ClientOwnerPolicy::ClientOwnerPolicy(uid_t relayUser, ClientOwnerRules rules,
                                     bool otherHostsAllowed, Clock clock)
    : relayUser_(relayUser), rules_(std::move(rules)), otherHostsAllowed_(otherHostsAllowed),
      clock_(std::move(clock)) {}

bool ClientOwnerPolicy::allowsUser(uid_t uid) const {
    return rules_.allowAllUsers || uid == relayUser_ || uid == 0 ||
           std::find(rules_.allowedUsers.begin(), rules_.allowedUsers.end(), uid) !=
               rules_.allowedUsers.end();
}

bool ClientOwnerPolicy::allows(const PeerOwner& owner) const {
    switch (owner.kind) {
    case PeerOwner::Kind::User:
        return allowsUser(owner.uid);
    // Judged by this flag alone: allowAllUsers does not open the relay to other machines here.
    case PeerOwner::Kind::OtherHost:
        return otherHostsAllowed_;
    case PeerOwner::Kind::Unknown:
        break;
    }
    return rules_.allowAllUsers;
}

ClientOwnerPolicy::Verdict ClientOwnerPolicy::admit(const PeerOwner& owner) {
    if (allows(owner)) {
        return {true, false};
    }
    // Owners without a uid share the empty key, which stays distinct from uid 0.
    const std::optional<uid_t> key =
        owner.kind == PeerOwner::Kind::User ? std::optional<uid_t>(owner.uid) : std::nullopt;
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const auto found = lastTold_.find(key);
    // A silenced refusal leaves the stored time alone, so steady retries still get logged: told at
    // 0 s, silent at 59 s, told again at 60 s.
    if (found != lastTold_.end() && now - found->second < kTellInterval) {
        return {false, false};
    }
    // Only a new key can grow the map, so only then is it swept. Younger entries stay, since
    // losing one would log its owner again too early.
    if (found == lastTold_.end() && lastTold_.size() >= kRememberedOwners) {
        std::erase_if(lastTold_,
                      [&](const auto& entry) { return now - entry.second >= kTellInterval; });
    }
    lastTold_[key] = now;
    return {false, true};
}

std::string ClientOwnerPolicy::refusalText(uid_t uid, const std::string& name) {
    return "Refused a connection from user " + name + " (uid " + vantrel::formatInt(uid) +
           "): readings go only to your own programs; see --allow-user";
}

std::string userName(uid_t uid) {
    auto buffer = passwdBuffer();
    passwd entry{};
    passwd* result = nullptr;
    // A uid without an entry also returns 0, but leaves result null. The name points into buffer,
    // so it is copied out on return.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_name && *result->pw_name) {
        return result->pw_name;
    }
    return vantrel::formatInt(uid);
}

std::optional<uid_t> userByNameOrNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // All-digit text is never looked up as a login name; "-1" is, because of its sign.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const auto number = vantrel::parseNumber<uid_t>(text);
        // (uid_t)-1 is no user: it stands for "unchanged" in the system's calls.
        if (!number || *number == static_cast<uid_t>(-1)) {
            return std::nullopt;
        }
        return number;
    }
    auto buffer = passwdBuffer();
    passwd entry{};
    passwd* result = nullptr;
    // The view need not end in a NUL, which getpwnam_r requires.
    const std::string name(text);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0 && result) {
        return result->pw_uid;
    }
    return std::nullopt;
}

} // namespace relay
