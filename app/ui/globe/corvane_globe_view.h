// The globe at the centre of the panel: shaded Earth, route, race arcs to the relays, the winner,
// the aircraft and a status pill. One big button: a click toggles the connection. It repaints
// every display frame only while something moves.
#pragma once
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "globe_math.h"

namespace corvane::app {

class CorvaneEngine;

class CorvaneGlobeView : public QWidget {
    Q_OBJECT
public:
    explicit CorvaneGlobeView(CorvaneEngine* engine, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {296, 200}; }

    GlobeCamera currentCamera(double atSecs) const;
    void transitionCamera(const GlobeCamera& to, double durationSecs);
    const GlobeCamera& cameraTarget() const { return camTo_; }
    bool isAnimating() const { return frameTimer_.isActive(); }
    // Seconds on the view's own clock (tests move it forward).
    double now() const;
    void advanceClockForTest(double secs) { clockOffset_ += secs; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    GlobeCamera target() const;
    void retarget(double durationSecs);
    // 0: nothing moves; otherwise the frame interval in ms that the motion needs.
    int motionInterval(double t) const;
    bool somethingMoves(double t) const { return motionInterval(t) > 0; }
    void kick();  // repaint, and keep repainting while something moves
    QRectF globeSquare() const;

    CorvaneEngine* engine_;
    bool isHovered_ = false;
    std::optional<double> raceStart_;
    std::optional<double> connectTime_;
    GlobeCamera camFrom_, camTo_;
    double camAnimStart_ = -1e9;
    double camAnimDuration_ = 0.55;
    bool isTransitioning_ = false;
    bool hasInitializedCam_ = false;
    double hoverChangedAt_ = -1e9;
    QElapsedTimer clock_;
    double clockOffset_ = 0;
    QTimer frameTimer_;
};

}  // namespace corvane::app
