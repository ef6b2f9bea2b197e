#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QImage>
#include <QPoint>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QDBusServiceWatcher;
class QMenu;

namespace relay {

class DBusMenuExport;

/// The program's tray item on a session bus, as panels show it (org.kde.StatusNotifierItem at
/// /StatusNotifierItem, its menu exported beside it as com.canonical.dbusmenu): registered with
/// the panel's StatusNotifierWatcher at start and again whenever a watcher appears (a panel
/// restarted). It is not a menu itself: a panel sends Activate for the left click and
/// ContextMenu for the right one, which run the handlers. Each setter tells the panel at once.
/// The menu must outlive the item. Lives on the main thread.
class StatusNotifierItem final : public QDBusVirtualObject {
public:
    /// What the item's clicks do.
    struct Handlers {
        std::function<void()> activate;                 ///< left click
        std::function<void(QPoint screen)> contextMenu; ///< right click, where it was
    };

    /// An item named `id` with the title `title` and `menu` as its menu, on `bus`; not on the
    /// bus before start().
    StatusNotifierItem(QDBusConnection bus, QString id, QString title, QMenu& menu,
                       Handlers handlers);
    ~StatusNotifierItem() override;

    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    /// Puts the item and its menu on the bus and registers it with the watcher; false when
    /// its object or name could not be had.
    bool start();
    /// The item's bus name.
    const QString& serviceName() const { return service_; }

    /// The icon: the image file `file`, with the other sizes of it the program has.
    void setIcon(const std::filesystem::path& file);
    /// The icon shown while the item asks for attention.
    void setAttentionIcon(const std::filesystem::path& file);
    /// Asks for the user's attention (NeedsAttention) or not (Active).
    void setNeedsAttention(bool needs);
    /// The tooltip: a title and a line under it.
    void setToolTip(const QString& title, const QString& description);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    /// One icon as a name in a folder and as pixels, for panels that take either.
    struct Icon {
        QString themePath;          ///< the folder holding it
        QString name;               ///< its name there
        std::vector<QImage> images; ///< its sizes, smallest first
    };

    /// `file` and its other sizes.
    static Icon loadIcon(const std::filesystem::path& file);
    /// Tells the watcher the item is there.
    void registerWithWatcher();
    /// Emits the item's signal `name` with `arguments`.
    void emitSignal(const QString& name, const QVariantList& arguments = {});

    QDBusConnection bus_;                          ///< the session bus
    QString id_;                                   ///< the item's Id
    QString title_;                                ///< its Title
    QString service_;                              ///< its bus name
    Handlers handlers_;                            ///< what clicks do
    std::unique_ptr<DBusMenuExport> menu_;         ///< the exported menu
    std::unique_ptr<QDBusServiceWatcher> watcher_; ///< follows the watcher's owner
    Icon icon_;                                    ///< the icon
    Icon attentionIcon_;                           ///< the icon asking for attention
    bool needsAttention_ = false;                  ///< Status is NeedsAttention
    QString toolTipTitle_;                         ///< the tooltip's first line
    QString toolTipDescription_;                   ///< and its second
    bool started_ = false;                         ///< object and name are ours
};

} // namespace relay
