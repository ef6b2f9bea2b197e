// `cmake --install` into a fresh prefix gives the FHS layout, and the installed relay finds
// its data, its catalogues and its library there alone: nothing of the build or source tree.

#include "relayworld/ChildProcess.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using vantrel::relayworld::ChildProcess;
using vantrel::relayworld::findOnPath;
using vantrel::relayworld::readText;
using vantrel::relayworld::TempDir;
using namespace std::chrono_literals;

const fs::path kBuildDir = fs::path(VANTREL_BIN_DIR) / "..";

// The private library folder lib/<multiarch>/vantrel-relay of `prefix`, if there is one.
std::optional<fs::path> privateLibraryFolder(const fs::path& prefix) {
    for (const auto& entry : fs::directory_iterator(prefix / "lib")) {
        if (fs::is_directory(entry.path() / "vantrel-relay")) {
            return entry.path() / "vantrel-relay";
        }
    }
    return std::nullopt;
}

// The environment of a user who has only the installation: own home, no resource override.
std::vector<std::string> userEnvironment(const fs::path& home, const std::string& language) {
    return {"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DOCUMENTS_DIR=" + home.string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "PATH=/usr/bin:/bin",
            "LC_ALL=" + language};
}

TEST(Install, PrefixGetsTheFhsLayoutAndTheRelayFindsEverythingThere) {
    const auto cmake = findOnPath("cmake");
    if (cmake.empty()) {
        GTEST_SKIP() << "cmake is not on PATH";
    }
    TempDir dir;
    const fs::path prefix = dir.path() / "prefix";
    {
        ChildProcess install(cmake, {"--install", kBuildDir.string(), "--prefix", prefix.string()},
                             dir.path());
        ASSERT_EQ(install.waitExit(120s), 0) << install.stderrText();
    }

    for (const char* file :
         {"bin/vantrel-relay", "bin/vantrel-sim", "bin/vantrel-monitor", "bin/vantrel-decode",
          "bin/vantrel-soak", "share/vantrel-relay/Customer.plist",
          "share/locale/en/LC_MESSAGES/vantrel-relay.mo",
          "share/doc/vantrel-relay/examples/99-vantrel-headset.rules",
          "lib/systemd/user/vantrel-relay.service", "lib/systemd/user/vantrel-relay.socket",
          "lib/systemd/user/vantrel-relay-on-demand.service",
          "share/doc/vantrel-relay/examples/relay.conf", "share/doc/vantrel-relay/protocol.md",
          "lib/python3/dist-packages/vantrel_relay/__init__.py"}) {
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    }
    // Sanitizer builds make no manual pages.
    if (fs::is_directory(kBuildDir / "man")) {
        for (const char* page :
             {"share/man/man1/vantrel-relay.1.gz", "share/man/man5/vantrel-relay.conf.5.gz",
              "share/man/man7/vantrel-relay-protocol.7.gz"}) {
            EXPECT_TRUE(fs::exists(prefix / page)) << page;
        }
    }
    // Sources and build-only files stay behind; the udev rule is no active rule.
    for (const char* absent :
         {"share/vantrel-relay/po", "share/vantrel-relay/vantrel-relay.service",
          "share/vantrel-relay/udev", "lib/udev", "etc", "lib/libvantrelframework.so.1",
          "lib/python3/dist-packages/vantrel_relay/__pycache__"}) {
        EXPECT_FALSE(fs::exists(prefix / absent)) << absent;
    }
    const auto library = privateLibraryFolder(prefix);
    ASSERT_TRUE(library);
    EXPECT_TRUE(fs::exists(*library / "libvantrelframework.so.1"));

    const auto unit = readText(prefix / "lib/systemd/user/vantrel-relay.service");
    EXPECT_NE(unit.find("\nExecStart=" + (prefix / "bin/vantrel-relay").string() + "\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nDocumentation=man:vantrel-relay(1)"), std::string::npos);
    EXPECT_EQ(unit.find("@bindir@"), std::string::npos);
    // One relay per instance name, each with a settings folder of its own.
    const auto perInstance = readText(prefix / "lib/systemd/user/vantrel-relay@.service");
    EXPECT_NE(perInstance.find("\nExecStart=" + (prefix / "bin/vantrel-relay").string() +
                               " --settings-dir %E/vantrel-relay/instances/%i\n"),
              std::string::npos)
        << perInstance;

    // The socket starts a service of its own, which nothing else starts (the login neither),
    // and which never runs beside the always-on service.
    const auto units = prefix / "lib/systemd/user";
    const auto socket = readText(units / "vantrel-relay.socket");
    EXPECT_NE(socket.find("\nListenStream=127.0.0.1:13854\nListenStream=[::1]:13854\n"),
              std::string::npos)
        << socket;
    EXPECT_NE(socket.find("\nService=vantrel-relay-on-demand.service\n"), std::string::npos);
    const auto onDemand = readText(units / "vantrel-relay-on-demand.service");
    EXPECT_NE(onDemand.find("\nExecStart=" + (prefix / "bin/vantrel-relay").string() + "\n"),
              std::string::npos)
        << onDemand;
    EXPECT_EQ(onDemand.find("\n[Install]"), std::string::npos);
    for (const auto* text : {&socket, &onDemand}) {
        EXPECT_NE(text->find("\nConflicts=vantrel-relay.service\n"), std::string::npos) << *text;
    }
    // As a user manager would load them; systemd-analyze also opens each Documentation= page.
    if (const auto analyze = findOnPath("systemd-analyze"); !analyze.empty()) {
        const fs::path runtime = dir.path() / "analyze-run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ChildProcess::Options options;
        options.environment = {"XDG_RUNTIME_DIR=" + runtime.string(),
                               "MANPATH=" + (prefix / "share/man").string(), "PATH=/usr/bin:/bin"};
        for (const auto& entry : fs::directory_iterator(units)) {
            SCOPED_TRACE(entry.path().filename().string());
            if (!fs::is_directory(kBuildDir / "man") &&
                readText(entry.path()).find("Documentation=man:") != std::string::npos) {
                continue; // sanitizer builds make no manual pages
            }
            ChildProcess verify(analyze, {"--user", "verify", entry.path().string()}, dir.path(),
                                options);
            EXPECT_EQ(verify.waitExit(60s), 0) << verify.stderrText();
            // A line it cannot parse is only a warning: any word from it is a fault.
            EXPECT_EQ(verify.stderrText(), "");
        }
    }

    // The Python client imports from the installed folder alone.
    if (const auto python = findOnPath("python3"); !python.empty()) {
        const auto modules = prefix / "lib/python3/dist-packages";
        ChildProcess::Options options;
        options.environment = {"PYTHONPATH=" + modules.string(), "PYTHONDONTWRITEBYTECODE=1",
                               "PYTHONNOUSERSITE=1"};
        ChildProcess import(python, {"-c", "import vantrel_relay; print(vantrel_relay.__file__)"},
                            dir.path(), options);
        EXPECT_EQ(import.waitExit(30s), 0) << import.stderrText();
        EXPECT_EQ(import.stdoutText(), (modules / "vantrel_relay/__init__.py").string() + "\n");
    }

    // The installed relay, in a home of its own: texts from the installed catalogues (German
    // too where that locale exists), the user's settings seeded from the installed data.
    std::vector<std::pair<std::string, std::string>> languages = {
        {"C.UTF-8", "Welcome to Vantrel Relay"}};
    if (std::setlocale(LC_MESSAGES, "de_DE.UTF-8") != nullptr) {
        languages.emplace_back("de_DE.UTF-8", "Willkommen bei Vantrel Relay");
    }
    std::setlocale(LC_MESSAGES, "C");
    for (const auto& [language, welcome] : languages) {
        SCOPED_TRACE(language);
        const fs::path home = dir.path() / ("home-" + language);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        ChildProcess relay(prefix / "bin/vantrel-relay",
                           {"--port", "0", "--device-dir", home.string()}, home,
                           {userEnvironment(home, language), std::nullopt, nullptr});
        EXPECT_TRUE(relay.waitForStderr("Listening on port", 20s)) << relay.stderrText();
        EXPECT_NE(relay.stderrText().find("Notification: " + welcome), std::string::npos)
            << relay.stderrText();
        EXPECT_EQ(relay.stop(10s), 0);
        EXPECT_TRUE(fs::exists(home / "config/vantrel-relay/Customer.plist"));
    }
}

} // namespace
