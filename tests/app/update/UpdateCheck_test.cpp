/*
 * Tests the update check from its string rules up to a whole run. The first tests feed tables of
 * text to the version and address helpers; the later ones drive UpdateCheck through fake
 * transports, so no server is needed. In a run, checkUpdate asks the transport for the version
 * file, turns the result into an alert, and leaves opening the download to that alert's onAccept.
 * The check reaches the fakes and the alert list by pointer or reference, so they are declared
 * before it and outlive it.
 */
#include "update/UpdateCheck.h"

#include "platform/UserDefaults.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <vector>

namespace relay {
namespace {

TEST(UpdateCheck, ComparesMajorMinorPatchAsNumbers) {
    const struct {
        const char* server;
        const char* local;
        bool newer;
    } cases[] = {
        {"1.2.4", "1.2.3", true},    {"1.3.0", "1.2.3", true},     {"2.0.0", "1.2.3", true},
        {"1.2.3", "1.2.3", false},   {"1.2.2", "1.2.3", false},    {"1.1.9", "1.2.3", false},
        {"0.9.9", "1.2.3", false},   {"1.2.9", "1.2.10", false},   {"2.0.0.7", "1.9.9", true},
        {"1.2", "1.2.3", false},     {"1.2.3", "1.2", true},       {"2", "1.9.9", true},
        {"1.2.3.9", "1.2.3", false}, {"1.2.4-rc1", "1.2.3", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isNewerVersion(c.server, c.local), c.newer) << c.server << " vs " << c.local;
    }
}

// An accepted text becomes part of the download URL, so slashes, query marks and inner blanks must
// give nullopt. Whitespace around the version is cut, which lets a body ending in a line break
// pass. Length matters too: 10 is a version, forty digits are not.
TEST(UpdateCheck, OnlyAVersionTextIsAVersion) {
    const struct {
        std::string body;
        std::optional<std::string> version;
    } cases[] = {
        {"1.2.4", "1.2.4"},          {" 1.2.4\r\n", "1.2.4"},
        {"\t2.0\n", "2.0"},          {"10", "10"},
        {"", std::nullopt},          {"  \n", std::nullopt},
        {"1..2", std::nullopt},      {".1.2", std::nullopt},
        {"1.2.", std::nullopt},      {"1.2.4/../../evil", std::nullopt},
        {"1.2.4?x=1", std::nullopt}, {"<html>404 Not Found</html>", std::nullopt},
        {"1.2 4", std::nullopt},     {std::string(40, '1'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(versionText(c.body), c.version) << "'" << c.body << "'";
    }
}

TEST(UpdateCheck, AddressesKeepTheirShapeAndComeFromTheDefaults) {
    vantrel::relayworld::TempDir dir;
    // Nothing has been set in this new store, so the first read shows the built-in addresses.
    vantrel::UserDefaults defaults(dir.path() / "defaults.plist");
    const auto standard = UpdateAddresses::fromDefaults(defaults);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(standard.updateServerURL.rfind("https://", 0), 0u);
    EXPECT_EQ(standard.supportSiteURL.rfind("https://", 0), 0u);
    EXPECT_EQ(standard.supportSiteURL.back(), '/');

    // The server address is given with a trailing slash and the support site without one; the
    // expected URLs below show that either form ends up with exactly one slash before the path.
    defaults.setObjectForKey("http://127.0.0.1:8080/", "updateServerURL");
    defaults.setObjectForKey("https://help.example.org", "supportSiteURL");
    defaults.setObjectForKey("Folder", "updateDownloadFolder");
    defaults.setObjectForKey("pkg_%@.deb", "updateArchiveName");
    const auto a = UpdateAddresses::fromDefaults(defaults);
    // The folder name is used twice, as the directory and as the prefix of the version file, and
    // the number becomes the fragment.
    EXPECT_EQ(a.versionFile(17), "http://127.0.0.1:8080/updates/Folder/FolderVersion.txt#17");
    EXPECT_EQ(a.defaultURL(), "http://127.0.0.1:8080/updates/Folder/");
    // The version goes in twice as well: as a directory and in place of %@ in the archive name.
    EXPECT_EQ(a.download("1.2.4"), "http://127.0.0.1:8080/updates/Folder/1.2.4/pkg_1.2.4.deb");
    EXPECT_EQ(a.supportPage(), "https://help.example.org/");
    EXPECT_EQ(
        a.bugReportPage(),
        "https://help.example.org/discussion/new?discussion%5Btitle%5D=Vantrel%20Relay%20Bug");
}

TEST(UpdateCheck, PlainHttpOnlyOnThisMachineAndRedirectsStayPut) {
    const struct {
        const char* url;
        bool allowed;
    } addresses[] = {
        {"https://updates.example.org/x", true},
        {"HTTPS://Updates.Example.org", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1.2.3/x", true},
        {"http://[::1]:99/x", true},
        {"http://localhost/x", true},
        {"http://updates.example.org/x", false},
        {"http://127.0.0.1.evil.org/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"https://user@host/x", false},
        {"updates.example.org", false},
    };
    for (const auto& c : addresses) {
        EXPECT_EQ(isAllowedAddress(c.url), c.allowed) << c.url;
    }
    // A redirect has to keep scheme, host and port. An explicit 443 equals the https default and
    // the host ignores letter case, so the second pair counts as the same place; ports 1 and 2 on
    // one host do not.
    EXPECT_TRUE(isAllowedRedirect("https://a.org/x", "https://a.org/y"));
    EXPECT_TRUE(isAllowedRedirect("https://a.org/x", "https://A.org:443/y"));
    EXPECT_FALSE(isAllowedRedirect("https://a.org/x", "http://a.org/y"));
    EXPECT_FALSE(isAllowedRedirect("https://a.org/x", "https://b.org/y"));
    EXPECT_FALSE(isAllowedRedirect("http://127.0.0.1:1/x", "http://127.0.0.1:2/y"));
    EXPECT_TRUE(isAllowedRedirect("http://127.0.0.1:1/x", "http://127.0.0.1:1/y"));
}

/// Answers every request with a canned result, at once or when told.
struct CannedTransport final : UpdateTransport {
    std::vector<std::string> urls;
    // Has to be set before get runs, because get dereferences it without looking.
    std::optional<HttpResult> answer;
    // Calls done before returning, so the alert has already been raised when checkUpdate returns.
    void get(const std::string& url, std::function<void(HttpResult)> done) override {
        urls.push_back(url);
        done(*answer);
    }
};

struct RecordingOpener final : UrlOpener {
    std::vector<std::string> opened;
    void openUrl(const std::string& url, Opened done) override {
        opened.push_back(url);
        done(true);
    }
};

// A newer number alone is not enough: 9.9.9 comes with status 404 in one row and with the fifth
// field set in another, and both end in a warning without a download.
TEST(UpdateCheck, EachOutcomeShowsItsAlertAndOnlyDownloadOpensANewerVersion) {
    UpdateAddresses addresses{"https://u.example.org", "https://s.example.org/", "F", "v_%@.zip"};
    using Kind = Alert::Kind;
    const struct {
        HttpResult answer;
        const char* informative;
        Kind kind;
        const char* opened; ///< what Download opens; null: the alert offers no download
    } cases[] = {
        {{true, 200, "1.2.4\n", {}, false},
         "has_update",
         Kind::Information,
         "https://u.example.org/updates/F/1.2.4/v_1.2.4.zip"},
        {{true, 200, "1.2.3", {}, false}, "no_update", Kind::Information, nullptr},
        {{true, 200, "0.9.9", {}, false}, "no_update", Kind::Information, nullptr},
        {{true, 404, "9.9.9", {}, false}, "updateCheckFailed", Kind::Warning, nullptr},
        {{true, 200, "<html>", {}, false}, "updateCheckFailed", Kind::Warning, nullptr},
        {{true, 200, "9.9.9", {}, true}, "updateCheckFailed", Kind::Warning, nullptr},
        {{false, 0, {}, "Connection refused", false}, "updateCheckFailed", Kind::Warning, nullptr},
        {{false, 0, {}, "Operation canceled", false, true},
         "updateCheckTimedOut",
         Kind::Warning,
         nullptr},
    };
    for (const auto& c : cases) {
        // Each row gets its own check, since an alert that was never dismissed would be shown
        // again in place of a new request.
        CannedTransport transport;
        transport.answer = c.answer;
        RecordingOpener opener;
        std::vector<Alert> alerts;
        UpdateCheck check({&transport, &opener, [&](Alert alert) { alerts.push_back(alert); },
                           [](std::string_view key) {
                               // Only this key has placeholders, %1 for the server's version and
                               // %2 for the running one. Other keys come back unchanged, so the
                               // table can name the expected text by its key.
                               return key == "has_update" ? std::string("new %1, this %2")
                                                          : std::string(key);
                           },
                           "1.2.3", [] { return 61u; }},
                          addresses);
        check.checkUpdate();
        ASSERT_EQ(transport.urls.size(), 1u);
        // The fixed 61 from the callback makes the fragment predictable; it arrives as 11, not as
        // 61.
        EXPECT_EQ(transport.urls[0], "https://u.example.org/updates/F/FVersion.txt#11");
        ASSERT_EQ(alerts.size(), 1u) << c.answer.body;
        const Alert& alert = alerts[0];
        EXPECT_EQ(alert.kind, c.kind) << c.informative;
        EXPECT_EQ(alert.group, UpdateCheck::kAlertGroup);
        // Nothing is opened before the user chose.
        EXPECT_TRUE(opener.opened.empty()) << c.answer.body;
        if (c.opened == nullptr) {
            EXPECT_EQ(alert.informativeText, c.informative) << c.answer.body;
            // An empty title is how an alert tells that it offers no download.
            EXPECT_EQ(alert.acceptTitle, "");
            continue;
        }
        EXPECT_EQ(alert.informativeText, "new 1.2.4, this 1.2.3");
        EXPECT_EQ(alert.messageText, "updateAvailable");
        EXPECT_EQ(alert.acceptTitle, "download");
        EXPECT_EQ(alert.rejectTitle, "later");
        // Calling an empty std::function throws, so the test stops here if no action was set.
        ASSERT_TRUE(alert.onAccept);
        alert.onAccept();
        EXPECT_EQ(opener.opened, std::vector<std::string>{c.opened});
    }
}

// One check at a time: choosing it again while a request is out asks nothing, and while its
// alert is shown shows that same alert again (which the front-end raises); once the alert is
// dismissed the next choice asks the server anew.
TEST(UpdateCheck, ChoosingTheCheckWhileOneRunsStartsNoSecond) {
    // Keeps the callbacks instead of calling them, which leaves a request open until the test
    // answers it. Entries are not removed, so the size counts the requests made so far.
    struct HeldTransport final : UpdateTransport {
        std::vector<std::function<void(HttpResult)>> pending;
        void get(const std::string&, std::function<void(HttpResult)> done) override {
            pending.push_back(std::move(done));
        }
    } transport;
    std::vector<Alert> alerts;
    UpdateCheck check(
        {&transport, nullptr, [&](Alert alert) { alerts.push_back(alert); },
         [](std::string_view key) { return std::string(key); }, "1.2.3", nullptr},
        UpdateAddresses{"https://u.example.org", "https://s.example.org/", "F", "%@"});
    check.checkUpdate();
    check.checkUpdate();
    ASSERT_EQ(transport.pending.size(), 1u);
    EXPECT_TRUE(alerts.empty());
    // The answer equals the running version, so no download is offered and the null opener is
    // enough.
    transport.pending[0](HttpResult{true, 200, "1.2.3", {}, false});
    ASSERT_EQ(alerts.size(), 1u);
    check.checkUpdate();
    EXPECT_EQ(transport.pending.size(), 1u);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].informativeText, alerts[0].informativeText);
    EXPECT_EQ(alerts[1].group, alerts[0].group);
    ASSERT_TRUE(alerts[0].onDismiss);
    alerts[0].onDismiss();
    check.checkUpdate();
    EXPECT_EQ(transport.pending.size(), 2u);
}

TEST(UpdateCheck, AnUpdateServerOutsideHttpsIsNeverAsked) {
    // The answer stays unset because the address has to be refused before get is reached; the user
    // still gets the failure alert.
    CannedTransport transport;
    std::vector<std::string> alerts;
    UpdateCheck check(
        {&transport, nullptr, [&](Alert alert) { alerts.push_back(alert.informativeText); },
         [](std::string_view key) { return std::string(key); }, "1.0.0", nullptr},
        UpdateAddresses{"http://updates.example.org", "https://s.example.org/", "F", "%@"});
    check.checkUpdate();
    EXPECT_TRUE(transport.urls.empty());
    EXPECT_EQ(alerts, std::vector<std::string>{"updateCheckFailed"});
}

} // namespace
} // namespace relay
