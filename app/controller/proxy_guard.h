// The desktop proxy settings as the controller asks for them: requests run one at a time on a
// worker thread, in call order, and only the last request's result is published, so the state
// left in place is the one last asked for. A change that could not be confirmed is "not set",
// never "on".
#pragma once
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <memory>
#include <optional>

namespace corvane::app {

class SystemProxy;

class ProxyGuard : public QObject {
    Q_OBJECT
public:
    enum class State { off, on, notSet };

    ProxyGuard(std::shared_ptr<SystemProxy> proxy, quint16 socksPort, quint16 httpPort, QObject* parent = nullptr);
    ~ProxyGuard() override;

    State state() const { return state_; }
    // The last state asked for (none before the first request).
    std::optional<bool> requested() const { return requested_; }

    // Asks for the proxies on (pointing at our ports, these hosts bypassed) or off. A request
    // equal to the last one is dropped unless the last one could not be confirmed.
    void request(bool on, const QStringList& bypassHosts = {});
    // Turns the proxies off and waits, behind any change still running (termination).
    void turnOffNow();
    // At start: settings this app wrote and left behind (a crash) are put back as they were.
    void recoverAfterCrash();

signals:
    void stateChanged();
    // Settings left by an earlier run were restored to what the user had.
    void restoredAfterCrash();

private:
    void publish(State s);

    std::shared_ptr<SystemProxy> proxy_;
    quint16 socksPort_, httpPort_;
    QThreadPool thread_;
    State state_ = State::off;
    std::optional<bool> requested_;
    quint64 sequence_ = 0;
};

}  // namespace corvane::app
