#pragma once

#include "coordinator/FrontEnd.h"

namespace vantrel::test {

/// A command sink that ignores every command; a test overrides the ones it follows.
class IgnoringCommandSink : public relay::CommandSink {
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

} // namespace vantrel::test
