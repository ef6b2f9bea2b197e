#include "ui/qt/PreferencesWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace relay {

// Child widgets are owned by the window through Qt's parent links.
PreferencesWindow::PreferencesWindow(std::function<void()> onQuit)
    : nameLabel_(new QLabel(this)), versionLabel_(new QLabel(this)),
      quitButton_(new QPushButton(QStringLiteral("Quit"), this)) {
    setWindowTitle(QStringLiteral("Vantrel Relay"));
    auto* layout = new QVBoxLayout(this);
    QFont nameFont = nameLabel_->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
    nameLabel_->setFont(nameFont);
    layout->addWidget(nameLabel_);
    layout->addWidget(versionLabel_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(quitButton_);
    layout->addLayout(buttons);
    quitButton_->hide();
    connect(quitButton_, &QPushButton::clicked, this, [onQuit = std::move(onQuit)] {
        if (onQuit) {
            onQuit();
        }
    });
}

PreferencesWindow::~PreferencesWindow() = default;

void PreferencesWindow::setNameAndVersion(const std::string& name, const std::string& version) {
    nameLabel_->setText(QString::fromStdString(name));
    versionLabel_->setText(QStringLiteral("Version %1").arg(QString::fromStdString(version)));
}

void PreferencesWindow::setQuitOffered(bool offered) {
    quitButton_->setVisible(offered);
}

void PreferencesWindow::present() {
    show();
    raise();
    activateWindow();
}

} // namespace relay
