// The panel under the tray icon: title and live figures, update notice, the globe, notices, the
// live response-time section with its history, the settings drawer and the footer. It keeps only
// its two view switches; everything else is read from the controller.
#pragma once
#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace corvane::app {

class CorvaneEngine;
class CorvaneGlobeView;

class MenuBarView : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarView(CorvaneEngine* engine, QWidget* parent = nullptr);

    bool showSettings() const { return showSettings_; }
    bool showPerfGraph() const { return showPerfGraph_; }
    void setShowSettings(bool on);
    void setShowPerfGraph(bool on);
    CorvaneGlobeView* globe() const { return globe_; }

    static QString websiteUrl();
    static QString downloadUrl();

signals:
    void quitRequested();          // after disconnectSync
    void settingsWindowRequested();

protected:
    void showEvent(QShowEvent*) override;

private:
    void refresh();
    CorvaneEngine* engine_;
    bool showSettings_ = false;
    bool showPerfGraph_ = false;
    QWidget* header_;
    QWidget* update_;
    CorvaneGlobeView* globe_;
    QLabel* error_;
    QLabel* notice_;  // the tunnel's condition when it is not plain connected or idle
    QWidget* pause_;
    QLabel* pauseText_;
    QWidget* liveDivider_;
    QWidget* live_;
    QWidget* history_;
    QWidget* drawerDivider_;
    QWidget* drawer_;
    QToolButton* settingsButton_;
};

}  // namespace corvane::app
