// What the central client's fuzz targets set up once: a private folder for keys and settings
// (never the user's own), the application, and an inventory that fails at once.
#pragma once

#include "platform/hardware_inventory.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace krv::fuzz {

struct ClientHome {
    ClientHome()
    {
        qputenv("HOME", dir.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
        app = std::make_unique<QCoreApplication>(argc, argv);
        // An inventory that fails to start at once keeps each input fast.
        HardwareInventory::setCommandForTesting(InventoryCommand{QStringLiteral("/nonexistent/inventory"), {}});
        settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    }

    QTemporaryDir dir;
    int argc = 1;
    char name[5] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<QSettings> settings;
};

} // namespace krv::fuzz
