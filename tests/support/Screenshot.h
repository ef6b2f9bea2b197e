#pragma once

#include <QString>
#include <QWidget>

#include <cstdlib>
#include <string>

namespace vantrel::test {

/// Saves a picture of `widget` as `name`.png in $VANTREL_SCREENSHOT_DIR, for a person to look
/// at; without that variable nothing is saved.
inline void keepPicture(QWidget& widget, const std::string& name) {
    if (const char* folder = std::getenv("VANTREL_SCREENSHOT_DIR")) {
        widget.grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
}

} // namespace vantrel::test
