/*
 * Ties the tray icon, the panel window, the settings window and the notifier together. Controller
 * signals lead to updateIcon(), which works out icon and tooltip afresh from the current state,
 * while clicks on the icon lead to togglePanel(). The notifier asks panelVisible() before telling
 * of a failure the open panel already shows.
 */
#include "tray_shell.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "app/controller/corvane_engine.h"
#include "desktop_notifier.h"
#include "panel/menu_bar_view.h"
#include "settings_window.h"
#include "tray/corvane_menu_bar_icon.h"

namespace corvane::app {
namespace {

// The icon's colour: CORVANE_TRAY_TINT=light|dark, else the desktop palette's text colour.
QColor trayTint() {
    const QString tint = qEnvironmentVariable("CORVANE_TRAY_TINT");
    if (tint == QLatin1String("light")) return Qt::white;
    if (tint == QLatin1String("dark")) return Qt::black;
    return QApplication::palette().color(QPalette::WindowText);
}

}  // namespace

TrayShell::TrayShell(CorvaneEngine* engine, QObject* parent) : QObject(parent), engine_(engine) {
    tray_ = new QSystemTrayIcon(this);
    // A tray host may appear later: the icon docks by itself then. Until it does, the panel is
    // an ordinary window.
    popup_ = QSystemTrayIcon::isSystemTrayAvailable();
    // The window type is fixed here for the life of the shell, and showPanel() relies on the same
    // flag to decide on placement.
    window_ = new QWidget(nullptr, popup_ ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window);
    window_->setWindowTitle(QStringLiteral("Corvane WiFi"));
    // Closing the panel must not end the application, which lives on in the tray.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    auto* col = new QVBoxLayout(window_);
    col->setContentsMargins(0, 0, 0, 0);
    // Holds the window at the layout's size hint, so it grows and shrinks with the panel.
    col->setSizeConstraint(QLayout::SetFixedSize);
    panel_ = new MenuBarView(engine, window_);
    col->addWidget(panel_);
    notifier_ = new DesktopNotifier(engine, tray_, this);
    notifier_->setPanelOpen([this] { return panelVisible(); });

    connect(panel_, &MenuBarView::quitRequested, this, &TrayShell::quitRequested);
    connect(panel_, &MenuBarView::settingsWindowRequested, this, [this] {
        // A window that is already open is brought forward, which keeps edits under way.
        if (!settings_) {
            settings_ = new SettingsWindow(engine_);
            settings_->setAttribute(Qt::WA_DeleteOnClose);
            settings_->setAttribute(Qt::WA_QuitOnClose, false);
        }
        settings_->show();
        settings_->raise();
        settings_->activateWindow();
    });
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) togglePanel();
    });
    // The four signals share one type, which lets them sit in a single list; updateIcon() needs no
    // word of which one fired.
    for (auto sig : {&CorvaneEngine::isConnectedChanged, &CorvaneEngine::isConnectingChanged,
                     &CorvaneEngine::connectionErrorChanged, &CorvaneEngine::isSystemProxyEnabledChanged})
        connect(engine, sig, this, &TrayShell::updateIcon);
    // Comes before show() so the tray never gets an entry without an icon.
    updateIcon();
    tray_->show();
}

TrayShell::~TrayShell() {
    // Neither window has a parent, so both are deleted here; the panel goes with window_, its
    // parent. The tray icon and notifier are children of this object and follow by themselves.
    delete settings_;
    delete window_;
}

void TrayShell::updateIcon() {
    // Full only while traffic flows; marked while something needs the user's eye.
    const bool trouble = engine_->connectionError() != ConnectionError::none || engine_->isReconnecting();
    tray_->setIcon(CorvaneMenuBarIcon::icon(engine_->isConnected(), trayTint(), trouble));
    QString tip = QStringLiteral("Corvane WiFi");
    // The first match wins, so a reconnect is named as such even if isConnecting() holds too.
    if (engine_->isConnected()) tip += QStringLiteral(": connected");
    else if (engine_->isReconnecting()) tip += QStringLiteral(": reconnecting");
    else if (engine_->isConnecting()) tip += QStringLiteral(": connecting");
    if (engine_->errorMessage()) tip += QStringLiteral("\n") + *engine_->errorMessage();
    tray_->setToolTip(tip);
}

bool TrayShell::panelVisible() const { return window_->isVisible(); }

// Centres the panel below the icon, moves it above when there is no room, then pushes it inside
// the screen's usable area.
void TrayShell::placePanel() {
    window_->adjustSize();
    const QRect icon = tray_->geometry();
    // Some platforms don't report where the icon is; the empty rectangle makes the mouse position
    // stand in for it.
    const QPoint anchor = icon.isEmpty() ? QCursor::pos() : icon.center();
    const int anchorBottom = icon.isEmpty() ? anchor.y() : icon.bottom();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    const QSize size = window_->sizeHint();
    int x = anchor.x() - size.width() / 2;
    int y = anchorBottom + 4;
    // With an icon from 1050 to 1074, a usable bottom of 1039 and a panel 400 tall, y starts at
    // 1078, flips to 646, and the clamp below brings it to 639.
    if (y + size.height() > avail.bottom()) y = (icon.isEmpty() ? anchor.y() : icon.top()) - 4 - size.height();
    // The inner max keeps the upper limit from falling under the lower one, which std::clamp
    // requires. A panel wider than the screen starts at the left edge.
    x = std::clamp(x, avail.left(), std::max(avail.left(), avail.right() - size.width()));
    y = std::clamp(y, avail.top(), std::max(avail.top(), avail.bottom() - size.height()));
    window_->move(x, y);
}

void TrayShell::showPanel() {
    // Only the popup is positioned by hand, and before it is shown, so it doesn't jump; an
    // ordinary window is left to the window system.
    if (popup_) placePanel();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void TrayShell::togglePanel() {
    if (window_->isVisible())
        window_->hide();
    else
        showPanel();
}

}  // namespace corvane::app
