#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace relay {

/// Who holds the client's end of a connection, as far as this machine can tell.
struct PeerOwner {
    enum class Kind {
        User,      ///< a socket of this machine owned by `uid`
        Unknown,   ///< a peer of this machine whose owner could not be found (gone, refused)
        OtherHost, ///< a peer on another machine: it has no owner here
    };
    Kind kind = Kind::Unknown; ///< what was found
    uid_t uid = 0;             ///< the owner, with Kind::User
};

/// Which users besides the relay's own and root may receive readings.
struct ClientOwnerRules {
    bool allowAllUsers = false;      ///< every user of the machine, as a relay without rules
    std::vector<uid_t> allowedUsers; ///< these users too
};

/// Decides whether a client may be served by who owns its end of the connection: the relay's
/// own user and root always, the users the rules name, every user when the rules say so;
/// a peer whose owner is unknown never (it may be anyone); a peer on another machine only
/// when the relay listens beyond loopback on purpose. Readings are personal data, so by
/// default they go only to the programs of the user who runs the relay.
///
/// Also says which refusals to log: the first of each user in a minute, so a program that
/// retries every second leaves one line a minute. Any thread.
class ClientOwnerPolicy {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// How long a refused user's further refusals stay out of the log.
    static constexpr std::chrono::seconds kTellInterval{60};

    /// The policy of a relay run by `relayUser`; `otherHostsAllowed` when it listens on every
    /// address. `clock` stands in for the monotonic clock in tests.
    ClientOwnerPolicy(uid_t relayUser, ClientOwnerRules rules, bool otherHostsAllowed,
                      Clock clock = std::chrono::steady_clock::now);

    /// Whether owners need to be found at all (false when every user is allowed).
    bool checksOwners() const { return !rules_.allowAllUsers; }
    /// Whether `uid` may receive readings.
    bool allowsUser(uid_t uid) const;
    /// Whether a peer with `owner` may be served.
    bool allows(const PeerOwner& owner) const;

    /// What to do with one arriving peer.
    struct Verdict {
        bool accepted = false; ///< serve it
        bool tell = false;     ///< refused, and the first refusal of its owner this minute
    };
    /// The verdict on an arriving peer with `owner`; counts a refusal for the log's limit
    /// (all owners that cannot be found share one limit).
    Verdict admit(const PeerOwner& owner);

    /// The log line of a refused user.
    static std::string refusalText(uid_t uid, const std::string& name);

private:
    uid_t relayUser_;        ///< the relay's effective user
    ClientOwnerRules rules_; ///< as given
    bool otherHostsAllowed_; ///< peers of other machines served
    Clock clock_;            ///< monotonic time
    std::mutex mutex_;       ///< guards lastTold_
    std::map<std::optional<uid_t>, Clock::result_type> lastTold_; ///< owner → last logged
};

/// The login name of `uid`, or its number when the system knows no such user.
std::string userName(uid_t uid);

/// The user a text names: a number as it stands, or a login name of this machine; nothing
/// when no user has that name.
std::optional<uid_t> userByNameOrNumber(std::string_view text);

} // namespace relay
