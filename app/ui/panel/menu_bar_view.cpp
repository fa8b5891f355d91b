/*
 * Builds the panel as one column of widgets and keeps it in step with the engine. The constructor
 * creates all the sections once, and afterwards they are shown, hidden or given new text but not
 * rebuilt. Engine signals and the two view switches all lead to refresh(), which works out the
 * whole panel again from the engine's current state. User actions go the other way: buttons call
 * the engine directly or emit a signal for the owner to handle.
 */
#include "menu_bar_view.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/controller/corvane_engine.h"
#include "globe/corvane_globe_view.h"
#include "panel_sections.h"
#include "symbols.h"
#include "app/controller/platform/platform.h"
#include "ui_build_settings.h"

namespace corvane::app {
namespace {

// The style sheet removes the native frame and sets small paddings, so the button reads as text.
// The parent owns it.
QPushButton* plainButton(const QString& text, double px, QFont::Weight weight, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setFont(panelFont(px, weight));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; }"));
    return b;
}

// Draws at double density: 24 device pixels at ratio 2 make a 12 x 12 logical area, which is why
// the symbol's rectangle is 12 and not 24.
QIcon symbolIcon(Symbol s, const QColor& c) {
    QPixmap pm(QSize(24, 24));
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawSymbol(p, s, QRectF(0, 0, 12, 12), c);
    return QIcon(pm);
}

// The auto-pause notice: Wi-Fi icon, the text, and "Resume".
class PauseIcon : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return {14, 14}; }
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        drawSymbol(p, Symbol::wifi, QRectF(0, 1, 12, 12), secondaryColour(this));
    }
};

// A background for the child widgets laid out on it. It uses the text colour at 5% opacity, so it
// darkens a light theme slightly and lightens a dark one.
class RoundedBox : public QWidget {
public:
    using QWidget::QWidget;
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor c = primaryColour(this);
        c.setAlphaF(0.05f);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

}  // namespace

QString MenuBarView::websiteUrl() { return QString::fromUtf8(kWebsiteUrl); }

QString MenuBarView::downloadUrl() { return websiteUrl() + QStringLiteral("/download/") + downloadPageName(); }

// Widgets are added from top to bottom in the order in which they appear. Those that come and go
// are kept in members for refresh(); the rest belong to their Qt parent and need no further
// access.
MenuBarView::MenuBarView(CorvaneEngine* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
    setFixedWidth(296);
    setAutoFillBackground(true);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 6, 0, 6);
    col->setSpacing(4);

    header_ = new HeaderSection(engine, this);
    col->addWidget(header_);
    auto* update = new UpdateNotice(engine, this);
    connect(update, &QAbstractButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(downloadUrl())); });
    update_ = update;
    col->addWidget(update_);
    globe_ = new CorvaneGlobeView(engine, this);
    col->addWidget(globe_);

    // One centred line of wrapped text in a colour of its own, named for screen readers.
    const auto noteLabel = [this](const char* css, const char* name) {
        auto* label = new QLabel(this);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setFont(panelFont(11));
        label->setStyleSheet(QString::fromLatin1(css));
        label->setAccessibleName(QString::fromLatin1(name));
        return label;
    };
    error_ = noteLabel("color: rgb(255, 69, 58); margin: 0 18px;", "Error");
    // The error text may hold a link. QLabel reports a click on it through this signal instead of
    // opening it, so the link's target "settings" is never looked up as an address.
    connect(error_, &QLabel::linkActivated, this, &MenuBarView::settingsWindowRequested);
    col->addWidget(error_);
    notice_ = noteLabel("color: rgb(255, 158, 10); margin: 0 18px;", "Tunnel notice");
    col->addWidget(notice_);

    auto* pause = new RoundedBox(this);
    auto* pauseRow = new QHBoxLayout(pause);
    pauseRow->setContentsMargins(10, 5, 10, 5);
    pauseRow->addWidget(new PauseIcon(pause));
    pauseText_ = new QLabel(pause);
    pauseText_->setFont(panelFont(11, QFont::Medium));
    pauseText_->setWordWrap(true);
    pauseRow->addWidget(pauseText_, 1);
    auto* resume = plainButton(QStringLiteral("Resume"), 11, QFont::DemiBold, pause);
    // Appended to the plain button's style, not set in its place, so the borderless look and the
    // padding stay.
    resume->setStyleSheet(resume->styleSheet() + QStringLiteral("QPushButton { color: palette(highlight); }"));
    connect(resume, &QPushButton::clicked, engine, [engine] { engine->connect(true); });
    pauseRow->addWidget(resume);
    pause_ = pause;
    // The side margins sit in a layout around the box, so the painted background itself is inset
    // by 12 px.
    auto* pauseWrap = new QHBoxLayout;
    pauseWrap->setContentsMargins(12, 0, 12, 0);
    pauseWrap->addWidget(pause_);
    col->addLayout(pauseWrap);

    liveDivider_ = new Divider(this);
    col->addWidget(liveDivider_);
    // The button gets the address of the switch, not a copy, and reads it while painting. The
    // switch must therefore stay a member of this view, and a change needs a repaint, which
    // refresh() asks for.
    auto* live = new LiveHeaderButton(engine, &showPerfGraph_, this);
    connect(live, &QAbstractButton::clicked, this, [this] { setShowPerfGraph(!showPerfGraph_); });
    live_ = live;
    col->addWidget(live_);
    history_ = new HistoryGraph(engine, this);
    col->addWidget(history_);

    drawerDivider_ = new Divider(this);
    col->addWidget(drawerDivider_);
    drawer_ = new QWidget(this);
    auto* drawerRow = new QHBoxLayout(drawer_);
    drawerRow->setContentsMargins(12, 0, 12, 0);
    auto* reset = plainButton(QStringLiteral("Reset Wi-Fi proxy"), 11, QFont::Normal, drawer_);
    connect(reset, &QPushButton::clicked, engine, &CorvaneEngine::restoreGroundWiFi);
    drawerRow->addWidget(reset);
    drawerRow->addStretch();
    auto* more = plainButton(QStringLiteral("Settings\u2026"), 11, QFont::Normal, drawer_);
    // Asks the owner for the settings window. The tool button in the footer is separate and only
    // opens or closes this drawer.
    connect(more, &QPushButton::clicked, this, &MenuBarView::settingsWindowRequested);
    drawerRow->addWidget(more);
    col->addWidget(drawer_);

    col->addWidget(new Divider(this));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 0, 12, 0);
    const QUrl site(websiteUrl());
    // The button shows just the host name, while a click opens the full address.
    auto* link = plainButton(site.host(), 10.5, QFont::Normal, this);
    connect(link, &QPushButton::clicked, this, [site] { QDesktopServices::openUrl(site); });
    footer->addWidget(link);
    footer->addStretch();
    settingsButton_ = new QToolButton(this);
    settingsButton_->setAutoRaise(true);
    settingsButton_->setCursor(Qt::PointingHandCursor);
    settingsButton_->setToolTip(QStringLiteral("Settings"));
    connect(settingsButton_, &QToolButton::clicked, this, [this] { setShowSettings(!showSettings_); });
    footer->addWidget(settingsButton_);
    auto* quit = plainButton(QStringLiteral("Quit"), 10.5, QFont::Medium, this);
    // The disconnect finishes before the signal goes out, so a receiver may end the program at
    // once.
    connect(quit, &QPushButton::clicked, this, [this] {
        engine_->disconnectSync();
        emit quitRequested();
    });
    footer->addWidget(quit);
    col->addLayout(footer);

    // The loop works because these signals share one type, a member function without arguments. A
    // signal with parameters would not fit in this list and needs its own connect. State that
    // refresh() reads should have its signal here, or the panel shows it late.
    for (auto sig : {&CorvaneEngine::isConnectedChanged, &CorvaneEngine::isConnectingChanged, &CorvaneEngine::statsChanged,
                     &CorvaneEngine::errorMessageChanged, &CorvaneEngine::isReconnectingChanged,
                     &CorvaneEngine::proxyHeldOffChanged, &CorvaneEngine::isSystemProxyEnabledChanged,
                     &CorvaneEngine::statusNoteChanged, &CorvaneEngine::serviceUnreachableChanged, &CorvaneEngine::flightTelemetryChanged,
                     &CorvaneEngine::availableUpdateVersionChanged, &CorvaneEngine::perfSamplesChanged,
                     &CorvaneEngine::recentHandoffLabelChanged, &CorvaneEngine::groundPauseNoticeChanged})
        connect(engine, sig, this, &MenuBarView::refresh);
    // Sets the first state. It must stay last, because refresh() uses the widget pointers without
    // checking them.
    refresh();
}

// Also the way for code outside the view to open the drawer; setting the same value again just
// refreshes.
void MenuBarView::setShowSettings(bool on) {
    showSettings_ = on;
    refresh();
}

void MenuBarView::setShowPerfGraph(bool on) {
    showPerfGraph_ = on;
    refresh();
}

// Opening the panel is what prompts a check for stale telemetry.
void MenuBarView::showEvent(QShowEvent*) { engine_->refreshTelemetryIfStale(); }

// Safe to repeat at any time, as it works from current state and keeps nothing between calls. It
// may run often, since stats and samples also trigger it.
void MenuBarView::refresh() {
    update_->setVisible(engine_->availableUpdateVersion().has_value());
    const auto& err = engine_->errorMessage();
    error_->setVisible(err && !err->isEmpty());
    // Errors the user fixes in Settings carry the way there.
    const bool inSettings = engine_->connectionError() == ConnectionError::tokenRefused ||
                            engine_->connectionError() == ConnectionError::noToken ||
                            engine_->connectionError() == ConnectionError::noRelay;
    error_->setTextFormat(Qt::RichText);
    // The message is escaped because the label shows rich text: a "<" in an error would otherwise
    // be read as markup. The link is added after the escaping so that it stays a link. With no
    // message the label is hidden, link included.
    error_->setText(err.value_or(QString()).toHtmlEscaped() +
                    (inSettings ? QStringLiteral(" \u00b7 <a href=\"settings\">Open Settings</a>") : QString()));
    QString notice;
    // The first match wins, so one notice shows at a time. Reconnecting or a held-off proxy comes
    // first and uses the engine's own note; if that note is empty, the line is hidden and the
    // later cases are not tried.
    if (engine_->isReconnecting() || engine_->isProxyHeldOff())
        notice = engine_->statusNote();
    else if (engine_->isConnected() && engine_->isServiceUnreachable())
        notice = QStringLiteral("Corvane service unreachable \u00b7 the tunnel still works");
    else if (engine_->isConnected() && engine_->autoRouteWiFi() && !engine_->isSystemProxyEnabled() &&
             engine_->connectionError() == ConnectionError::none)
        notice = QStringLiteral("Proxy off: programs are not using the tunnel");
    notice_->setVisible(!notice.isEmpty());
    notice_->setText(notice);
    // A pause notice that is still set while connected stays hidden.
    const bool paused = !engine_->isConnected() && engine_->groundPauseNotice().has_value();
    pause_->setVisible(paused);
    pauseText_->setText(engine_->groundPauseNotice().value_or(QString()));
    // Samples keep the live section in view after a disconnect, until the list is empty.
    const bool live = engine_->isConnected() || !engine_->perfSamples().isEmpty();
    liveDivider_->setVisible(live);
    live_->setVisible(live);
    // The graph needs both: the user's switch alone does not bring it up while there is nothing
    // live.
    history_->setVisible(live && showPerfGraph_);
    drawerDivider_->setVisible(showSettings_);
    drawer_->setVisible(showSettings_);
    settingsButton_->setIcon(symbolIcon(showSettings_ ? Symbol::closeCircle : Symbol::gear, secondaryColour(this)));
    // These three paint straight from the engine and have no setters that would trigger a repaint,
    // so it is requested here.
    for (QWidget* w : {header_, live_, history_}) w->update();
    // The width is fixed, so this fits the height to the sections now visible.
    adjustSize();
}

}  // namespace corvane::app
