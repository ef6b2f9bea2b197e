#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>

#include <vector>

class QAction;
class QMenu;

namespace relay {

/// A QMenu shown to a panel as com.canonical.dbusmenu at one object path of a bus: its entries
/// with their texts (mnemonics marked with '_'), enabled and shown states, and a panel's click
/// on an entry triggering the entry's action as a click in the QMenu would. Changes of the
/// entries reach the panel at once (ItemsPropertiesUpdated, and LayoutUpdated where an entry
/// comes or goes). The menu must outlive the export, and its list of entries must not change
/// once exported: entry ids are their places in it. Lives on the main thread.
class DBusMenuExport final : public QDBusVirtualObject {
public:
    /// Exports `menu` at `path` on `bus`; registered() says whether the path could be had.
    DBusMenuExport(QDBusConnection bus, QString path, QMenu& menu);
    ~DBusMenuExport() override;

    DBusMenuExport(const DBusMenuExport&) = delete;
    DBusMenuExport& operator=(const DBusMenuExport&) = delete;

    /// Whether the menu is on the bus.
    bool registered() const { return registered_; }
    /// The object path it is exported at.
    const QString& path() const { return path_; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    /// The dbusmenu properties of entry `id` (0 the menu itself).
    QVariantMap properties(int id) const;
    /// The entry `id` names, or null (also for 0).
    QAction* entry(int id) const;
    /// Tells the panel what changed in the entries since it was last told.
    void sendChanges();

    QDBusConnection bus_;               ///< where the menu is exported
    QString path_;                      ///< its object path
    QMenu& menu_;                       ///< what is exported
    bool registered_ = false;           ///< the path is ours
    bool changesPending_ = false;       ///< sendChanges is queued
    unsigned revision_ = 1;             ///< the layout's revision
    std::vector<QVariantMap> lastSent_; ///< each entry's properties the panel was told last
};

} // namespace relay
