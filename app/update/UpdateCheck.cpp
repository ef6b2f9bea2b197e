/*
 * Asks an update server for its version text, compares that with the running version and shows the
 * outcome as an alert; it also opens the support pages. Addresses are built from the user defaults
 * once, and the check address and whatever goes to the browser must pass isAllowedAddress first.
 * checkUpdate hands the transport a callback to finish, which has decideUpdate judge the response
 * and then shows a failure, "no update" or a download offer. running_ and onScreen_ tie these
 * steps together: they hold back a second request until the alert's onDismiss clears them.
 */
#include "update/UpdateCheck.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/UserDefaults.h"

#include <random>
#include <sys/utsname.h>

namespace relay {
namespace {

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// A stored empty string counts as missing, so the result is empty only if the fallback is.
std::string stringSetting(const vantrel::UserDefaults& defaults, std::string_view key,
                          std::string fallback) {
    auto value = defaults.stringForKey(key);
    return value && !value->empty() ? *value : std::move(fallback);
}

/// The scheme, host and port of an absolute address, lower-cased where case does not count.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// Splits by hand and returns nothing when the "://" or the host is missing, so callers treat an
// address that cannot be split as refused. The port stays text and is not checked for digits.
std::optional<Origin> originOf(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    Origin origin;
    for (char c : url.substr(0, colon)) {
        origin.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view rest = url.substr(colon + 3);
    // The authority ends at the first "/", "?" or "#"; with none of them find_first_of gives npos
    // and substr keeps everything. Cutting here first means an "@" or ":" later in the path does
    // not count below.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) {
        return std::nullopt; // user information has no place in these addresses
    }
    // An IPv6 host contains colons itself, so it is cut at "]" and not at the first ":".
    // "[::1]:8080" gives host "[::1]" and leaves ":8080" for the port step.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        origin.host = std::string(rest.substr(0, close + 1));
        rest = rest.substr(close + 1);
    } else {
        const auto portColon = rest.find(':');
        origin.host = std::string(rest.substr(0, portColon));
        rest = portColon == std::string_view::npos ? std::string_view{} : rest.substr(portColon);
    }
    // After a bracketed host anything but a port is refused, as in "[::1]x".
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        origin.port = std::string(rest.substr(1));
    }
    for (char& c : origin.host) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (origin.host.empty()) {
        return std::nullopt;
    }
    if (origin.port.empty()) {
        origin.port = origin.scheme == "https" ? "443" : "80";
    }
    return origin;
}

// Expects the host as originOf leaves it: lower-cased, with the brackets of an IPv6 address kept.
bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    if (host.substr(0, 4) != "127.") {
        return false;
    }
    // The prefix alone is not enough: "127.0.0.1.example.com" also begins with "127.", and its
    // letters rule it out here.
    for (char c : host) {
        if (!isDecimalDigit(c) && c != '.') {
            return false;
        }
    }
    return true;
}

/// The leading digits of a part as a number (0 when there are none); huge parts saturate.
unsigned long long partNumber(std::string_view part) {
    unsigned long long value = 0;
    for (char c : part) {
        if (!isDecimalDigit(c)) {
            break;
        }
        // Once the value is above 10^12 further digits are dropped, so it stays below about 10^13
        // and cannot overflow 64 bits.
        value = value > 1'000'000'000'000ULL ? value : value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

/// Part `index` of a version text split at ".", or "" when the text has fewer parts.
std::string_view part(std::string_view text, int index) {
    // Each round drops one leading part: for "1.2.3" and index 1 the text becomes "2.3", and the
    // cut at the next point returns "2".
    for (int i = 0; i < index; ++i) {
        const auto dot = text.find('.');
        if (dot == std::string_view::npos) {
            return {};
        }
        text = text.substr(dot + 1);
    }
    return text.substr(0, text.find('.'));
}

} // namespace

std::string defaultArchiveName() {
    utsname name{};
    // If uname fails the machine name is empty, matches no case below and leaves "amd64".
    std::string machine = ::uname(&name) == 0 ? name.machine : "";
    std::string arch = "amd64";
    if (machine == "aarch64" || machine == "arm64") {
        arch = "arm64";
    } else if (machine.rfind("armv7", 0) == 0) {
        arch = "armhf";
    } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
        arch = "i386";
    }
    return "vantrel-relay_%@_" + arch + ".deb";
}

UpdateAddresses UpdateAddresses::fromDefaults(const vantrel::UserDefaults& defaults) {
    UpdateAddresses a;
    a.updateServerURL = stringSetting(defaults, "updateServerURL", kDefaultUpdateServerURL);
    while (!a.updateServerURL.empty() && a.updateServerURL.back() == '/') {
        a.updateServerURL.pop_back();
    }
    a.supportSiteURL = stringSetting(defaults, "supportSiteURL", kDefaultSupportSiteURL);
    // Here the slash is required, because bugReportPage appends its path directly. back() needs a
    // non-empty string, which stringSetting ensures since the default is not empty.
    if (a.supportSiteURL.back() != '/') {
        a.supportSiteURL += '/';
    }
    a.downloadFolder = stringSetting(defaults, "updateDownloadFolder", kDefaultDownloadFolder);
    a.archiveName = stringSetting(defaults, "updateArchiveName", defaultArchiveName());
    return a;
}

std::string UpdateAddresses::versionFile(std::uint32_t n) const {
    return updateServerURL + "/updates/" + downloadFolder + "/" + downloadFolder + "Version.txt#" +
           vantrel::formatInt(n);
}

std::string UpdateAddresses::defaultURL() const {
    return updateServerURL + "/updates/" + downloadFolder + "/";
}

std::string UpdateAddresses::download(std::string_view version) const {
    std::string name;
    for (std::size_t i = 0; i < archiveName.size(); ++i) {
        // Near the end compare looks only at the characters left, so a lone final "%" is copied as
        // it is. Every "%@" is replaced, and the extra ++i skips its "@". With version 1.2.3,
        // "vantrel-relay_%@_amd64.deb" ends up as "1.2.3/vantrel-relay_1.2.3_amd64.deb" under the
        // download folder.
        if (archiveName.compare(i, 2, "%@") == 0) {
            name += version;
            ++i;
        } else {
            name += archiveName[i];
        }
    }
    return defaultURL() + std::string(version) + "/" + name;
}

std::string UpdateAddresses::bugReportPage() const {
    // The query is already percent-encoded: %5B and %5D are the brackets of "discussion[title]",
    // %20 a space.
    return supportSiteURL + "discussion/new?discussion%5Btitle%5D=Vantrel%20Relay%20Bug";
}

bool isAllowedAddress(std::string_view url) {
    const auto origin = originOf(url);
    if (!origin) {
        return false;
    }
    return origin->scheme == "https" || (origin->scheme == "http" && isLoopbackHost(origin->host));
}

bool isAllowedRedirect(std::string_view from, std::string_view to) {
    const auto a = originOf(from);
    const auto b = originOf(to);
    if (!a || !b || !isAllowedAddress(to)) {
        return false;
    }
    return a->host == b->host && a->port == b->port &&
           !(a->scheme == "https" && b->scheme != "https");
}

std::optional<std::string> versionText(std::string_view body) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!body.empty() && isSpace(body.front())) {
        body.remove_prefix(1);
    }
    while (!body.empty() && isSpace(body.back())) {
        body.remove_suffix(1);
    }
    if (body.empty() || body.size() > kMaxVersionText) {
        return std::nullopt;
    }
    // True while the last character read is a digit. A point is accepted only then, which refuses
    // ".1" and "1..2"; the check after the loop refuses "1.".
    bool afterDigit = false;
    for (char c : body) {
        if (isDecimalDigit(c)) {
            afterDigit = true;
        } else if (c == '.' && afterDigit) {
            afterDigit = false;
        } else {
            return std::nullopt;
        }
    }
    if (!afterDigit) {
        return std::nullopt;
    }
    return std::string(body);
}

bool isNewerVersion(std::string_view server, std::string_view local) {
    // Parts compare as numbers, not text: 2.10 against 2.9 ties on 2, then 10 > 9 makes it newer.
    // "2.0" and "2.0.0" tie on all three, and a tie is not newer.
    for (int i = 0; i < 3; ++i) {
        const auto s = partNumber(part(server, i));
        const auto l = partNumber(part(local, i));
        if (s != l) {
            return s > l;
        }
    }
    return false;
}

UpdateDecision decideUpdate(const HttpResult& result, std::string_view localVersion) {
    using Kind = UpdateDecision::Kind;
    // The order matters: status and body mean something only for a completed request, and this is
    // the one failure that passes timedOut on.
    if (!result.ok) {
        return {Kind::Failed,
                {},
                result.error.empty() ? "the request failed" : result.error,
                result.timedOut};
    }
    if (result.status < 200 || result.status > 299) {
        return {Kind::Failed,
                {},
                "the server answered with status " + vantrel::formatInt(result.status)};
    }
    // Tested before the body is parsed, because a cut-off body could still look like a valid
    // version.
    if (result.truncated) {
        return {Kind::Failed, {}, "the server's answer is too long to be a version number"};
    }
    const auto version = versionText(result.body);
    if (!version) {
        return {Kind::Failed, {}, "the server's answer is not a version number"};
    }
    return {isNewerVersion(*version, localVersion) ? Kind::Newer : Kind::NotNewer, *version, {}};
}

UpdateCheck::UpdateCheck(Settings settings, UpdateAddresses addresses)
    : settings_(std::move(settings)), addresses_(std::move(addresses)) {
    if (!settings_.draw) {
        settings_.draw = [] {
            std::random_device device;
            return static_cast<std::uint32_t>(device()) % 50;
        };
    }
}

void UpdateCheck::checkUpdate() {
    // A check that is running has either an alert to show again or a request still waiting for its
    // answer, which is only logged.
    if (running_) {
        if (onScreen_) {
            settings_.showAlert(*onScreen_);
        } else {
            vantrel::log("The update check already running goes on");
        }
        return;
    }
    // The modulo keeps the fragment in 0..49 for a draw function supplied through the settings
    // too.
    const std::string url = addresses_.versionFile(settings_.draw() % 50);
    // Returns before running_ is set; no alert would follow to clear it, and later calls would be
    // taken for a check in progress.
    if (settings_.transport == nullptr) {
        vantrel::log("The update check is not offered by this build");
        return;
    }
    running_ = true;
    // A refused address goes through finish like a failed request, so the user sees the usual
    // failure alert and its dismissal ends the check.
    if (!isAllowedAddress(url)) {
        finish(url, HttpResult{false,
                               0,
                               {},
                               "the update server's address is neither HTTPS nor on this machine",
                               false});
        return;
    }
    // The callback holds a plain this, so the UpdateCheck must outlive the request.
    settings_.transport->get(url, [this, url](HttpResult result) { finish(url, result); });
}

void UpdateCheck::finish(const std::string& url, const HttpResult& result) {
    const auto decision = decideUpdate(result, settings_.localVersion);
    using Kind = UpdateDecision::Kind;
    if (decision.kind == Kind::Failed) {
        // The exact reason goes to the log only; the alert tells a time-out from any other failure
        // and no more.
        vantrel::log(vantrel::LogLevel::Warning,
                     "Update check of " + url + " failed: " + decision.reason);
        Alert alert;
        alert.kind = Alert::Kind::Warning;
        alert.messageText = settings_.localized("information");
        alert.informativeText =
            settings_.localized(decision.timedOut ? "updateCheckTimedOut" : "updateCheckFailed");
        show(std::move(alert));
        return;
    }
    vantrel::logDebug("serverServion = " + decision.version);
    vantrel::logDebug("localServion = " + settings_.localVersion);
    if (decision.kind == Kind::Newer) {
        downloadNewApp(decision.version);
    } else {
        Alert alert;
        alert.messageText = settings_.localized("information");
        alert.informativeText = settings_.localized("no_update");
        show(std::move(alert));
    }
}

// Fetches nothing itself: it builds the offer, and the address is opened only when the user
// accepts.
void UpdateCheck::downloadNewApp(const std::string& version) {
    // The versions take the places %1 (the new one) and %2 (this one) of the translation.
    std::string text = settings_.localized("has_update");
    // Replaces the first occurrence of each mark and leaves a text without it unchanged. The new
    // version holds only digits and points, so inserting it cannot create a "%2" for the second
    // round.
    for (const auto& [mark, value] : {std::pair<std::string_view, std::string_view>{"%1", version},
                                      {"%2", settings_.localVersion}}) {
        if (const auto at = text.find(mark); at != std::string::npos) {
            text.replace(at, mark.size(), value);
        }
    }
    Alert alert;
    alert.messageText = settings_.localized("updateAvailable");
    alert.informativeText = std::move(text);
    alert.acceptTitle = settings_.localized("download");
    alert.rejectTitle = settings_.localized("later");
    alert.onAccept = [this, url = addresses_.download(version)] { open(url); };
    show(std::move(alert));
}

// Each outcome of a started check ends here, since onDismiss is the only place that clears
// running_.
void UpdateCheck::show(Alert alert) {
    alert.group = kAlertGroup;
    alert.onDismiss = [this] {
        running_ = false;
        onScreen_.reset();
    };
    // Stored after group and onDismiss are set, so a repeated alert carries both, and before
    // showAlert, so a dismissal during that call is not overwritten by a stale copy.
    onScreen_ = alert;
    settings_.showAlert(std::move(alert));
}

void UpdateCheck::linkSite() {
    open(addresses_.supportPage());
}

void UpdateCheck::reportBug() {
    open(addresses_.bugReportPage());
}

// Single way to the browser for the download, support and bug-report addresses. Without an opener,
// or when it reports failure, the address is logged for the user to open by hand.
void UpdateCheck::open(const std::string& url) {
    if (!isAllowedAddress(url)) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "Not opening " + url + ": neither HTTPS nor on this machine");
        return;
    }
    const auto tellUser = [url] { vantrel::log("Open " + url + " in your browser"); };
    if (settings_.opener == nullptr) {
        tellUser();
        return;
    }
    // The answer may come a turn later: it refers to nothing of the check, which may be gone.
    settings_.opener->openUrl(url, [tellUser](bool opened) {
        if (!opened) {
            tellUser();
        }
    });
}

} // namespace relay
