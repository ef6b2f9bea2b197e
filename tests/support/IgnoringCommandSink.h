#pragma once

#include "coordinator/FrontEnd.h"

namespace relay::test {

/// A command sink that ignores every command; a test overrides the ones it follows.
class IgnoringCommandSink : public CommandSink {
public:
    void reconnectClick() override {}
    void switchAutoStart(bool) override {}
    void switchLogging(bool) override {}
    void linkSite() override {}
    void reportBug() override {}
    void checkUpdate() override {}
    void exit() override {}
    void notificationClosed(const std::optional<std::string>&) override {}
};

} // namespace relay::test
