/*
 * Draws a clickable globe with the flight, the relay arcs and a status pill, and animates it.
 * Engine signals stamp a start time, aim the camera and call kick(), which repaints and starts the
 * frame timer. paintEvent() derives each moving part from the time since its stamp, so no step
 * counters are kept and a late frame does not slow an animation. motionInterval() picks the frame
 * rate, and the timer stops when it returns 0. Stamps and comparisons must both use now().
 */
#include "corvane_globe_view.h"

#include <QDateTime>
#include <QLinearGradient>
#include <QRadialGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimeZone>
#include <cmath>

#include "app/controller/corvane_engine.h"
#include "globe_sphere_renderer.h"
#include "panel/panel_model.h"
#include "panel/symbols.h"

namespace corvane::app {
namespace {

// Side of the globe's square in logical pixels. All drawing after the transform in paintEvent()
// uses coordinates from 0 to this.
constexpr double kSquare = 192;
const QColor kArcBlue = QColor::fromRgbF(0.56f, 0.8f, 1.0f);
const QColor kWinnerGreen = QColor::fromRgbF(0.19f, 0.82f, 0.35f);

// Read anew at each use, so a change of time zone or daylight saving shows up with the next target
// or paint.
int utcOffsetSecs() { return QDateTime::currentDateTime().offsetFromUtc(); }

// Scales the alpha the colour already has: 0.5 on a half-transparent colour gives 0.25.
QColor withOpacity(QColor c, double o) {
    c.setAlphaF(float(std::clamp(o, 0.0, 1.0) * c.alphaF()));
    return c;
}

// Shared by the winner's arc and its node, so both change colour together.
QColor healthColour(TunnelHealth h) {
    switch (h) {
    case TunnelHealth::switchingRelay:
    case TunnelHealth::beamHandoff:
    case TunnelHealth::captivePortal: return kOrange;
    case TunnelHealth::lowAltitude:
    case TunnelHealth::cabinOffline: return kRed;
    case TunnelHealth::healthy: break;
    }
    return kWinnerGreen;
}

}  // namespace

// The engine is dereferenced here and in every paint, so it must not be null and must outlive the
// view.
CorvaneGlobeView::CorvaneGlobeView(CorvaneEngine* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
    // Has to run before the first now(), because reading a timer that was never started is
    // undefined.
    clock_.start();
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    // The hover lift makes the square about 195.5 wide (192 * 1.018), which fits in 200.
    setMinimumSize(int(kSquare) + 8, int(kSquare) + 8);
    frameTimer_.setTimerType(Qt::PreciseTimer);
    frameTimer_.setInterval(16);
    connect(&frameTimer_, &QTimer::timeout, this, [this] {
        update();
        // Each tick picks the rate for the next one, so the timer falls from 16 to 50 ms or stops
        // by itself. setInterval() restarts a running timer, hence the test for a change.
        const int interval = motionInterval(now());
        if (interval == 0) frameTimer_.stop();
        else if (interval != frameTimer_.interval()) frameTimer_.setInterval(interval);
    });
    const auto tooltip = [this] {
        setToolTip(engine_->isConnected() ? QStringLiteral("Disconnect Corvane WiFi") : QStringLiteral("Click to Boost Wi-Fi"));
    };
    tooltip();
    connect(engine_, &CorvaneEngine::isConnectingChanged, this, [this] {
        // The end of a successful attempt moves no camera here, as the isConnected handler does
        // that; a failed one turns the camera back.
        if (engine_->isConnecting()) {
            raceStart_ = now();
            retarget(0.45);
        } else if (!engine_->isConnected()) {
            retarget(0.5);
        }
        kick();
    });
    connect(engine_, &CorvaneEngine::isConnectedChanged, this, [this, tooltip] {
        // The origin of the lock fade and the flow dot. raceStart_ survives a successful
        // connection, so a click pulse still running can finish, and is cleared on disconnect.
        connectTime_ = engine_->isConnected() ? std::optional(now()) : std::nullopt;
        if (!engine_->isConnected()) raceStart_.reset();
        retarget(0.55);
        tooltip();
        kick();
    });
    connect(engine_, &CorvaneEngine::flightTelemetryChanged, this, [this] {
        retarget(0.5);
        kick();
    });
    // New figures need one repaint and start no motion, so update() is enough.
    for (auto sig : {&CorvaneEngine::statsChanged, &CorvaneEngine::perfSamplesChanged})
        connect(engine_, sig, this, [this] { update(); });
}

// Seconds from a monotonic clock, so a change of the system time does not disturb animations.
double CorvaneGlobeView::now() const { return clock_.nsecsElapsed() / 1e9 + clockOffset_; }

GlobeCamera CorvaneGlobeView::target() const {
    return targetCamera(planeCoord(engine_->flightTelemetry(), utcOffsetSecs()), engine_->isConnecting(),
                        engine_->isConnected());
}

GlobeCamera CorvaneGlobeView::currentCamera(double t) const {
    if (!hasInitializedCam_) return target();
    const double e = t - camAnimStart_;
    // Returns the exact end value once time is up. The second test keeps a duration near zero out
    // of the division below.
    if (e >= camAnimDuration_ || camAnimDuration_ <= 0.001) return camTo_;
    return interpolateCamera(camFrom_, camTo_, e / camAnimDuration_);
}

void CorvaneGlobeView::transitionCamera(const GlobeCamera& to, double duration) {
    if (!hasInitializedCam_) {
        camFrom_ = camTo_ = to;
        // The first target is taken at once and duration is ignored. A start far in the past marks
        // the move as finished for currentCamera() and motionInterval().
        camAnimStart_ = -1e9;
        isTransitioning_ = false;
        hasInitializedCam_ = true;
        return;
    }
    // Without this, each telemetry update with an unchanged target would restart the move.
    if (to == camTo_) return;
    const double t = now();
    // Must come before the fields below are overwritten, since currentCamera() reads them.
    // Starting from the present view avoids a jump when a move is interrupted.
    camFrom_ = currentCamera(t);
    camTo_ = to;
    camAnimStart_ = t;
    camAnimDuration_ = duration;
    isTransitioning_ = true;
    QTimer::singleShot(int((duration + 0.08) * 1000), this, [this] {
        // This may be the timer of an older move, so it checks against the current one. If a 0.5 s
        // move starts at 0 and another at 0.4, the first timer fires at 0.58, finds 0.18 s elapsed
        // and leaves the flag set.
        if (now() - camAnimStart_ >= camAnimDuration_) isTransitioning_ = false;
    });
    kick();
}

void CorvaneGlobeView::retarget(double duration) { transitionCamera(target(), duration); }

// Milliseconds to the next frame, or 0 to stop the timer. Fast phases are tested first, so the
// slow rate applies when none of them runs. The windows must cover the durations in paintEvent():
// 0.3 s here for the 0.28 s hover, 0.5 s for the lock fade.
int CorvaneGlobeView::motionInterval(double t) const {
    constexpr int kDisplayFrame = 16, kFlowFrame = 50;
    if (t - camAnimStart_ < camAnimDuration_ + 0.05) return kDisplayFrame;
    if (engine_->isConnecting()) return kDisplayFrame;
    if (raceStart_ && t - *raceStart_ < 0.6) return kDisplayFrame;
    if (t - hoverChangedAt_ < 0.3) return kDisplayFrame;
    if (engine_->isConnected() && connectTime_) {
        if (t - *connectTime_ < 0.5) return kDisplayFrame;  // lock fade
        // The flow dot on the winner's arc creeps along at 0.42 of the arc a second: 20 frames a
        // second draw it smoothly for a tenth of the cost of every display frame.
        if (engine_->tunnelHealth() == TunnelHealth::healthy) return kFlowFrame;
    }
    return 0;
}

void CorvaneGlobeView::kick() {
    update();
    const int interval = motionInterval(now());
    if (!isVisible() || interval == 0) return;
    // Raises the rate but does not lower it, which is left to the timer's own tick. Restarting at
    // an equal interval would reset the wait, and frequent kicks could hold frames back.
    if (!frameTimer_.isActive() || interval < frameTimer_.interval()) frameTimer_.start(interval);
}

void CorvaneGlobeView::showEvent(QShowEvent*) {
    if (!hasInitializedCam_) transitionCamera(target(), 0);
    kick();
}

// showEvent() calls kick(), which starts the timer again if something still moves.
void CorvaneGlobeView::hideEvent(QHideEvent*) { frameTimer_.stop(); }

void CorvaneGlobeView::enterEvent(QEnterEvent*) {
    isHovered_ = true;
    hoverChangedAt_ = now();
    kick();
}

void CorvaneGlobeView::leaveEvent(QEvent*) {
    isHovered_ = false;
    hoverChangedAt_ = now();
    kick();
}

void CorvaneGlobeView::mouseReleaseEvent(QMouseEvent* e) {
    const QRectF sq = globeSquare();
    const QPointF d = e->position() - sq.center();
    // Clicks count inside a circle of radius 96 around the centre, so the corners of the widget do
    // nothing. The hover lift is not included.
    if (e->button() == Qt::LeftButton && std::hypot(d.x(), d.y()) <= sq.width() / 2) engine_->toggleConnection();
}

QRectF CorvaneGlobeView::globeSquare() const {
    return QRectF((width() - kSquare) / 2, (height() - kSquare) / 2, kSquare, kSquare);
}

void CorvaneGlobeView::paintEvent(QPaintEvent*) {
    // Read once so that all parts of a frame show the same instant.
    const double t = now();
    if (!hasInitializedCam_) transitionCamera(target(), 0);
    const GlobeCamera cam = currentCamera(t);
    const bool connecting = engine_->isConnecting(), connected = engine_->isConnected();
    const TunnelHealth health = engine_->tunnelHealth();
    const auto& telemetry = engine_->flightTelemetry();
    const int offset = utcOffsetSecs();

    // Grows from 0 to 1 in 0.85 s, 0.4 after 0.34 s, and is 1 as soon as the connection stands.
    const double race = connecting && raceStart_ ? std::min((t - *raceStart_) / 0.85, 1.0) : connected ? 1.0 : 0.0;
    // The click pulse runs for 0.6 s after the race starts; -1 when there is none.
    const double pulse = raceStart_ && t - *raceStart_ < 0.6 ? (t - *raceStart_) / 0.6 : -1;
    // Reaches 1 after half a second and drives the fading of the losing arcs.
    const double lockFade = connected && connectTime_ ? std::min(2 * (t - *connectTime_), 1.0) : 0.0;
    // Position along the arc from 0 to 1, starting over about every 2.4 s: after 3 s it is 1.26,
    // which wraps to 0.26.
    const double flow = connected && connectTime_ ? std::fmod(0.42 * (t - *connectTime_), 1.0) : 0.0;

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF sq = globeSquare();
    // Hover: a slight lift, eased in and out over 0.28 s.
    const double hoverF = std::clamp((t - hoverChangedAt_) / 0.28, 0.0, 1.0);
    const double scale = 1 + 0.018 * (isHovered_ ? hoverF : 1 - hoverF);
    // Moves the origin to the centre, scales, and moves back by half a square, so the lift grows
    // evenly around the centre.
    p.translate(sq.center());
    p.scale(scale, scale);
    p.translate(-kSquare / 2, -kSquare / 2);
    const QPointF c(kSquare / 2, kSquare / 2);
    // Radius 92.16, which leaves a margin of 3.84 on each side of the square.
    const double m = 0.48 * kSquare;
    const QRectF disc(c.x() - m, c.y() - m, 2 * m, 2 * m);

    // Shadow, then the sphere.
    QRadialGradient shadow(c + QPointF(0, 5), m + 12);
    // The shadow keeps its full strength up to 92.16 / 104.16, about 0.885 of its radius, and
    // fades over the last 12 units.
    shadow.setColorAt(m / (m + 12), withOpacity(Qt::black, 0.2));
    shadow.setColorAt(1, withOpacity(Qt::black, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(c + QPointF(0, 5), m + 12, m + 12);
    // Asks for 384, twice the side it is drawn at. When there is no image, a plain dark disc takes
    // its place.
    if (const auto img = GlobeSphereRenderer::shared().image(384, cam.lat, cam.lon, cam.zoom)) {
        p.drawImage(QRectF(0, 0, kSquare, kSquare), *img);
    } else {
        p.setBrush(QColor::fromRgbF(0.06f, 0.12f, 0.22f));
        p.drawEllipse(disc);
    }

    p.save();
    QPainterPath clip;
    clip.addEllipse(disc);
    // Arcs rise above the surface and could pass the edge of the globe; the clip cuts them there.
    // The save() above lets restore() lift it again before the rim and the pill.
    p.setClipPath(clip);
    const inflight::GeoCoord plane = planeCoord(telemetry, offset);
    const Vec3 planeV = toVec3(plane.lat, plane.lon);
    const auto proj = [&](const Vec3& v, double e) { return project(cam, c, m, v, e); };

    // Flight route: flown part solid, the rest dashed.
    if (telemetry && telemetry->originCoord && telemetry->destinationCoord) {
        const auto leg = [&](const Vec3& a, const Vec3& b, QPen pen) {
            p.setPen(pen);
            QPainterPath path;
            // Whether the last point was visible. After a hidden stretch the path begins again
            // with moveTo(), otherwise a straight line would cut across the globe.
            bool open = false;
            for (int j = 0; j <= 32; ++j) {
                const ProjectedPoint pt = proj(slerp(a, b, j / 32.0), 1.0025);
                if (pt.depth > 0) {
                    open ? path.lineTo(pt.screen) : path.moveTo(pt.screen);
                    open = true;
                } else {
                    open = false;
                }
            }
            p.drawPath(path);
        };
        const Vec3 o = toVec3(telemetry->originCoord->lat, telemetry->originCoord->lon);
        const Vec3 d = toVec3(telemetry->destinationCoord->lat, telemetry->destinationCoord->lon);
        p.setBrush(Qt::NoBrush);
        leg(o, planeV, QPen(withOpacity(Qt::white, 0.48), 1.25));
        QPen dashed(withOpacity(Qt::white, 0.26), 1.0);
        // Lengths are in pen widths; at width 1 that is 2.5 on and 3 off.
        dashed.setDashPattern({2.5, 3});
        leg(planeV, d, dashed);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(Qt::white, 0.8));
        for (const Vec3& end : {o, d}) {
            const ProjectedPoint pt = proj(end, 1.0);
            if (pt.depth > 0.02) p.drawEllipse(pt.screen, 2.1, 2.1);
        }
    }

    // Relay arcs and nodes.
    const QList<GlobePopNode> nodes = globePopNodes();
    // Stays -1 when the active server is not among the nodes. All arcs then fade out, no node is
    // drawn and the pill says "Connected".
    int winner = -1;
    if (connected)
        for (int i = 0; i < nodes.size(); ++i)
            if (nodes[i].host == engine_->stats().active_server) {
                winner = i;
                break;
            }
    if (connecting || connected) {
        for (int i = 0; i < nodes.size(); ++i) {
            const bool isWinner = i == winner;
            // While connecting all arcs are equally strong. Afterwards the losers go from 0.55 to
            // 0: 0.25 s in, lockFade is 0.5 and they are at 0.275.
            const double o = connecting ? 0.72 : isWinner ? 1.0 : std::max((1 - lockFade) * 0.55, 0.0);
            if (o <= 0.01) continue;
            const double r = connected ? 1.0 : arcReach(race, i);
            if (r <= 0.01) continue;
            const Vec3 nodeV = toVec3(nodes[i].coord.lat, nodes[i].coord.lon);
            // Lifts the arc by a sine: the ends lie on the surface and the middle at 1.11 times
            // the radius.
            const auto arcPoint = [&](double tt) { return proj(slerp(planeV, nodeV, tt), 1 + 0.11 * std::sin(M_PI * tt)); };
            QPainterPath path;
            bool open = false;
            // Steps of a fortieth of the full arc, so a growing arc keeps its earlier points: r =
            // 0.5 draws 20 steps and ends at the middle. At least one step is drawn.
            for (int j = 0, n = std::max(int(40 * r), 1); j <= n; ++j) {
                const ProjectedPoint pt = arcPoint(j / 40.0);
                if (pt.visibleRaised()) {
                    open ? path.lineTo(pt.screen) : path.moveTo(pt.screen);
                    open = true;
                } else {
                    open = false;
                }
            }
            QPen pen;
            if (isWinner) {
                const bool healthy = health == TunnelHealth::healthy;
                pen = QPen(withOpacity(healthColour(health), healthy ? o : 0.85 * o), 2);
                if (!healthy) pen.setDashPattern({2, 2});  // 4 on, 4 off at width 2
            } else {
                pen = QPen(withOpacity(kArcBlue, o), 1.05);
            }
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
            // While connecting, the dot rides on the tip of each growing arc. Once connected it
            // runs along the winner's arc as long as the tunnel is healthy.
            const std::optional<double> dotAt =
                connecting ? std::optional(r) : (isWinner && health == TunnelHealth::healthy ? std::optional(flow) : std::nullopt);
            if (dotAt) {
                const ProjectedPoint pt = arcPoint(*dotAt);
                if (pt.visibleRaised()) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(withOpacity(Qt::white, 0.95 * o));
                    const double rad = isWinner ? 2.6 : 1.8;
                    p.drawEllipse(pt.screen, rad, rad);
                }
            }
        }
        for (int i = 0; i < nodes.size(); ++i) {
            // The losing nodes vanish at once on connection, while their arcs fade.
            if (connected && i != winner) continue;
            const ProjectedPoint pt = proj(toVec3(nodes[i].coord.lat, nodes[i].coord.lon), 1.0);
            if (pt.depth <= 0.02) continue;
            // Dims nodes towards the edge of the globe: a depth of 0.5 gives 0.7, and from about
            // 0.71 on they have full strength.
            const double d = std::clamp(1.4 * pt.depth, 0.22, 1.0);
            p.setPen(Qt::NoPen);
            if (i == winner) {
                p.setBrush(withOpacity(healthColour(health), 0.28));
                p.drawEllipse(pt.screen, 5.5, 5.5);
                p.setBrush(healthColour(health));
                p.drawEllipse(pt.screen, 3.2, 3.2);
            } else {
                p.setBrush(withOpacity(Qt::white, 0.65 * d));
                p.drawEllipse(pt.screen, 2.1, 2.1);
            }
        }
    }

    // The aircraft (or where we are).
    const ProjectedPoint pp = proj(planeV, 1.02);
    // A limit slightly below 0 keeps the marker visible when it sits right at the edge.
    if (pp.depth > -0.02) {
        if (pulse >= 0) {
            // Falls from 1 to 0, fast at first. Halfway through it is 0.125, so the ring has
            // already grown from 6 to 28.75 of its final 32 and has almost faded.
            const double cc = std::pow(1 - std::clamp(pulse, 0.0, 1.0), 3);
            p.setPen(QPen(withOpacity(Qt::white, 0.55 * cc), 1));
            p.setBrush(Qt::NoBrush);
            const double radius = (1 - cc) * 26 + 6;
            p.drawEllipse(pp.screen, radius, radius);
        }
        if (telemetry && telemetry->isFlightDetected()) {
            const double rot = planeRotationDeg(telemetry, offset);
            // The shadow first, then the glyph over it. Moving before rotating keeps the shadow to
            // the lower right whatever the heading.
            for (int pass = 0; pass < 2; ++pass) {
                p.save();
                p.translate(pp.screen + (pass == 0 ? QPointF(2, 3) : QPointF()));
                p.rotate(rot);  // the glyph points east: a heading of 90 draws it unrotated
                drawSymbol(p, Symbol::airplane, QRectF(-7, -7, 14, 14),
                           pass == 0 ? withOpacity(Qt::black, 0.5) : QColor(Qt::white));
                p.restore();
            }
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(Qt::black, 0.32));
            p.drawEllipse(pp.screen + QPointF(0, 0.8), 5.2, 5.2);
            p.setBrush(Qt::white);
            p.drawEllipse(pp.screen, 5.2, 5.2);
            p.setBrush(QColor::fromRgbF(0.04f, 0.52f, 1.0f));
            p.drawEllipse(pp.screen, 3.5, 3.5);
        }
    }
    // Ends the clip to the disc, which would otherwise cut off the outer half of the rim's stroke.
    p.restore();

    // Rim.
    QLinearGradient rim(disc.topLeft(), disc.bottomRight());
    rim.setColorAt(0, withOpacity(Qt::white, isHovered_ ? 0.45 : 0.28));
    rim.setColorAt(0.5, withOpacity(Qt::white, 0.1));
    rim.setColorAt(1, withOpacity(Qt::white, 0.05));
    p.setPen(QPen(QBrush(rim), isHovered_ ? 1.0 : 0.75));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(disc);

    // Status pill.
    enum class Mark { none, spinner, xmark, dot };
    Mark mark = Mark::none;
    QColor dot;
    QString text;
    // The order sets the priority: connecting hides everything else, and hovering a live
    // connection offers to disconnect in place of its health.
    if (connecting) {
        mark = Mark::spinner;
        text = QStringLiteral("Connecting\u2026");
    } else if (!connected) {
        text = QStringLiteral("Click to Boost");
    } else if (isHovered_) {
        mark = Mark::xmark;
        text = QStringLiteral("Disconnect");
    } else {
        switch (health) {
        case TunnelHealth::healthy:
            mark = Mark::dot, dot = kGreen, text = winner >= 0 ? nodes[winner].shortName : QStringLiteral("Connected");
            break;
        case TunnelHealth::switchingRelay: mark = Mark::spinner, text = QStringLiteral("Switching relay\u2026"); break;
        case TunnelHealth::beamHandoff: mark = Mark::dot, dot = kOrange, text = QStringLiteral("Satellite handoff"); break;
        case TunnelHealth::lowAltitude: mark = Mark::dot, dot = kRed, text = QStringLiteral("Below 10,000 ft"); break;
        case TunnelHealth::captivePortal: mark = Mark::dot, dot = kOrange, text = QStringLiteral("Wi-Fi sign-in"); break;
        case TunnelHealth::cabinOffline: mark = Mark::dot, dot = kRed, text = QStringLiteral("Wi-Fi offline"); break;
        }
    }
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const double textW = QFontMetricsF(f).horizontalAdvance(text);
    // Width set aside for the mark: the cross and the spinner take 9 and leave a gap of 3, and the
    // dot takes 6.
    const double markW = mark == Mark::none ? 0 : 12;
    // 13 of padding on either side and a height of 23, ending 5 above the bottom of the square. A
    // text 80 wide with a mark gives 118, so the pill starts at 96 - 59 = 37.
    const QRectF pill(c.x() - (textW + markW + 26) / 2, kSquare - 5 - (12 + 11), textW + markW + 26, 12 + 11);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(Qt::black, 0.28));
    p.drawRoundedRect(pill.translated(0, 1.5).adjusted(-1, -1, 1, 1), pill.height() / 2, pill.height() / 2);
    p.setBrush(withOpacity(QColor::fromRgbF(0.08f, 0.11f, 0.16f), 0.76));
    p.setPen(QPen(withOpacity(Qt::white, isHovered_ ? 0.36 : 0.22), 0.75));
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    double x = pill.left() + 13;
    const double cy = pill.center().y();
    if (mark == Mark::dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(dot);
        p.drawEllipse(QPointF(x + 3, cy), 3, 3);
    } else if (mark == Mark::xmark) {
        drawSymbol(p, Symbol::xmark, QRectF(x, cy - 4.5, 9, 9), withOpacity(Qt::white, 0.85));
    } else if (mark == Mark::spinner) {
        p.setPen(QPen(withOpacity(Qt::white, 0.85), 1.4, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt counts arcs in sixteenths of a degree, with positive angles running
        // counter-clockwise. The negative start turns the three-quarter ring clockwise, once a
        // second.
        p.drawArc(QRectF(x, cy - 4.5, 9, 9), int(-std::fmod(t * 360, 360) * 16), 270 * 16);
    }
    p.setPen(Qt::white);
    // The 2 extra units leave room for rounding in the measured width.
    p.drawText(QRectF(x + markW, pill.top(), textW + 2, pill.height()), Qt::AlignVCenter | Qt::AlignLeft, text);
}

}  // namespace corvane::app
