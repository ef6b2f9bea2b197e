#pragma once

#include "coordinator/FrontEnd.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {
class UserDefaults;
}

namespace relay {

/// The addresses of the update server and the support site, built from the user defaults
/// ("updateServerURL", "supportSiteURL", "updateDownloadFolder", "updateArchiveName"); a key
/// that is missing or empty takes its default.
struct UpdateAddresses {
    std::string updateServerURL; ///< scheme and host, no trailing "/"
    std::string supportSiteURL;  ///< scheme, host and a trailing "/"
    std::string downloadFolder;  ///< the folder under "/updates/" that holds the releases
    std::string archiveName;     ///< the package's file name, "%@" standing for the version

    /// The addresses the defaults name.
    static UpdateAddresses fromDefaults(const vantrel::UserDefaults& defaults);

    /// The version file, with `n` (0..49) as its fragment so no cache answers for it.
    std::string versionFile(std::uint32_t n) const;
    /// The download folder, `defaultURL`.
    std::string defaultURL() const;
    /// Where the package of `version` is; `version` must have passed versionText.
    std::string download(std::string_view version) const;
    /// The support site itself.
    std::string supportPage() const { return supportSiteURL; }
    /// The page for a new bug-report discussion with a prepared title.
    std::string bugReportPage() const;
};

/// Default values of the four keys.
inline constexpr const char* kDefaultUpdateServerURL = "https://updates.vantrel-relay.org";
inline constexpr const char* kDefaultSupportSiteURL = "https://support.vantrel-relay.org/";
inline constexpr const char* kDefaultDownloadFolder = "VantrelRelayForLinux";
/// The Debian package of this machine's architecture, "vantrel-relay_%@_amd64.deb" on a PC.
std::string defaultArchiveName();

/// Whether an address may be fetched or opened: HTTPS to any host, plain HTTP only to this
/// machine (127.0.0.0/8, [::1], localhost), nothing else.
bool isAllowedAddress(std::string_view url);

/// Whether a redirect from `from` to `to` may be followed: never from HTTPS to HTTP, never to
/// another host or port.
bool isAllowedRedirect(std::string_view from, std::string_view to);

/// The version text of a version file's body: surrounding white space trimmed, then one or
/// more runs of digits joined by single points, at most kMaxVersionText bytes; nothing else.
std::optional<std::string> versionText(std::string_view body);
inline constexpr std::size_t kMaxVersionText = 32;

/// The update rule: the server's version is newer when its major, minor or patch number,
/// compared in that order, is the first that differs and is larger. A missing part counts as
/// 0, a part's number is its leading digits, parts after the third play no role.
bool isNewerVersion(std::string_view server, std::string_view local);

/// What one finished request for the version file gave.
struct HttpResult {
    bool ok = false;        ///< the request completed (no network error, no time-out)
    int status = 0;         ///< HTTP status code
    std::string body;       ///< the whole body
    std::string error;      ///< why it failed, for the log
    bool truncated = false; ///< the body was longer than the transport takes
    bool timedOut = false;  ///< no answer came within the transport's time-out
};

/// Fetches an address once; the callback runs on the main thread exactly once.
class UpdateTransport {
public:
    virtual ~UpdateTransport() = default;
    /// Starts a GET of `url`; `done` gets the whole response once it has arrived.
    virtual void get(const std::string& url, std::function<void(HttpResult)> done) = 0;
};

/// Opens an address in the user's browser.
class UrlOpener {
public:
    /// Told whether something could be started to open the address.
    using Opened = std::function<void(bool opened)>;

    virtual ~UrlOpener() = default;
    /// Starts opening `url`; `opened` runs once, on the main queue, during the call or later
    /// (an opener that must open elsewhere tells it from there).
    virtual void openUrl(const std::string& url, Opened opened) = 0;
};

/// The outcome of a check, decided from the whole response.
struct UpdateDecision {
    enum class Kind { Newer, NotNewer, Failed } kind = Kind::Failed;
    std::string version;   ///< the server's version text (Newer and NotNewer)
    std::string reason;    ///< why the check failed (Failed)
    bool timedOut = false; ///< it failed for want of an answer in time (Failed)
};

/// Decides a finished check: a failed request, an error status or a body that is not a
/// version text fails; otherwise the comparison with `localVersion` decides.
UpdateDecision decideUpdate(const HttpResult& result, std::string_view localVersion);

/// The three menu entries that reach the product's web sites. Runs on the main thread.
///
/// A newer version is offered with "Download" and "Later", and only "Download" opens it. One
/// check runs at a time, from the choice until its alert is dismissed: choosing the check
/// again meanwhile shows the alert on screen again (its group, kAlertGroup, makes the
/// front-end raise it instead of stacking a second one) and asks the server nothing.
class UpdateCheck {
public:
    /// What the check shows.
    using ShowAlert = std::function<void(Alert alert)>;
    /// The group of the check's alerts.
    static constexpr const char* kAlertGroup = "updateCheck";
    /// The localised text of a key.
    using Localize = std::function<std::string(std::string_view key)>;

    struct Settings {
        UpdateTransport* transport = nullptr; ///< null: the check is not offered (headless)
        UrlOpener* opener = nullptr;          ///< null: addresses are only logged
        ShowAlert showAlert;                  ///< required
        Localize localized;                   ///< required
        std::string localVersion;             ///< the running version
        /// Draws the fragment number; null: a uniform random value modulo 50.
        std::function<std::uint32_t()> draw;
    };

    UpdateCheck(Settings settings, UpdateAddresses addresses);

    /// Asks the update server for the newest version; each call is its own request.
    void checkUpdate();
    /// Opens the support site.
    void linkSite();
    /// Opens the bug-report page.
    void reportBug();

private:
    void finish(const std::string& url, const HttpResult& result);
    void downloadNewApp(const std::string& version);
    void open(const std::string& url);
    /// Shows the check's outcome and keeps it until it is dismissed.
    void show(Alert alert);

    Settings settings_;
    UpdateAddresses addresses_;
    bool running_ = false;          ///< from the choice until the alert is dismissed
    std::optional<Alert> onScreen_; ///< the check's alert while it is shown
};

} // namespace relay
