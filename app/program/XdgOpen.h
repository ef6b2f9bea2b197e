#pragma once

#include "update/UpdateCheck.h"

#include <sys/types.h>
#include <vector>

namespace relay {

/// Opens addresses with the desktop's `xdg-open`, started without a shell so that no text
/// of an address is ever read as a command. The opener does not wait for the browser; the
/// finished openers are reaped at the next call and at destruction.
class XdgOpen final : public UrlOpener {
public:
    XdgOpen() = default;
    ~XdgOpen() override;
    XdgOpen(const XdgOpen&) = delete;
    XdgOpen& operator=(const XdgOpen&) = delete;

    /// Starts the opener; false when it could not be started (and logged why).
    bool openUrl(const std::string& url);
    /// The same, telling `opened` at once.
    void openUrl(const std::string& url, Opened opened) override;

private:
    void reap();

    std::vector<pid_t> children_; ///< started and not yet reaped
};

} // namespace relay
