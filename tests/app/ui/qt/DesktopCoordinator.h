#pragma once

#include "coordinator/FrontEnd.h"
#include "coordinator/RelayCoordinator.h"
#include "link/HeadsetLink.h"
#include "platform/UserDefaults.h"
#include "program/Resources.h"
#include "serial/SerialPortManager.h"
#include "support/QtWait.h"
#include "ui/qt/QtMainQueue.h"

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <memory>

namespace relay::test {

// The real coordinator, link and client server behind a desktop front-end, started in the
// order the program starts them, with the device directory, the documents and the settings in
// one folder, and Qt's loop as the main queue. Made after the front-end and the queue, and
// ended before them.
class DesktopCoordinator {
public:
    DesktopCoordinator(QtMainQueue& queue, const std::filesystem::path& dir,
                       vantrel::UserDefaults& defaults, Resources& resources, FrontEnd& front) {
        queue.install();
        vantrel::SerialPortManager::Options options;
        options.deviceDirectory = dir;
        manager = std::make_unique<vantrel::SerialPortManager>(options);
        link = std::make_unique<vantrel::HeadsetLink>(defaults, *manager);
        RelayCoordinatorSettings settings;
        settings.linkProvider = [this]() -> vantrel::HeadsetLink& { return *link; };
        settings.deviceDirectory = dir;
        settings.server.port = 0;
        settings.frontEnd = &front;
        settings.userDefaults = &defaults;
        settings.resources = &resources;
        settings.documentsDirectory = dir;
        app = RelayCoordinator::create(std::move(settings));
        app->createSerialPort();
        app->bindLink();
        app->createServer();
        app->createRetryTimer();
    }

    ~DesktopCoordinator() {
        app->stop();
        link->disconnect();
        // What Qt's queue still holds of the coordinator runs before the coordinator goes.
        vantrel::test::pumpUntil([this] { return app.use_count() == 1; }, std::chrono::seconds(5));
        app.reset();
        link.reset();
        QCoreApplication::processEvents();
        manager.reset();
    }

    DesktopCoordinator(const DesktopCoordinator&) = delete;
    DesktopCoordinator& operator=(const DesktopCoordinator&) = delete;

    std::unique_ptr<vantrel::SerialPortManager> manager;
    std::unique_ptr<vantrel::HeadsetLink> link;
    std::shared_ptr<RelayCoordinator> app;
};

} // namespace relay::test
