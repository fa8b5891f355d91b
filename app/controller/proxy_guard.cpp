#include "proxy_guard.h"

#include <QTcpSocket>
#include <QtConcurrent/QtConcurrentRun>

#include "platform/system_proxy.h"

namespace corvane::app {

ProxyGuard::ProxyGuard(std::shared_ptr<SystemProxy> proxy, quint16 socksPort, quint16 httpPort, QObject* parent)
    : QObject(parent), proxy_(std::move(proxy)), socksPort_(socksPort), httpPort_(httpPort) {
    thread_.setMaxThreadCount(1);  // one change at a time, in call order
    thread_.setExpiryTimeout(-1);
}

ProxyGuard::~ProxyGuard() { thread_.waitForDone(); }

void ProxyGuard::publish(State s) {
    if (state_ == s) return;
    state_ = s;
    emit stateChanged();
}

void ProxyGuard::request(bool on, const QStringList& bypassHosts) {
    if (requested_.value_or(false) == on && state_ != State::notSet) return;
    requested_ = on;
    const quint64 seq = ++sequence_;
    auto proxy = proxy_;
    const quint16 socks = socksPort_, http = httpPort_;
    QtConcurrent::run(&thread_, [=] { return proxy ? proxy->apply(on, socks, http, bypassHosts) : false; })
        .then(this, [this, seq, on](bool confirmed) {
            if (seq != sequence_) return;  // a later request decides what is published
            // Off that could not be confirmed: nothing of ours is known to be set either.
            publish(!on ? State::off : confirmed ? State::on : State::notSet);
        });
}

void ProxyGuard::turnOffNow() {
    ++sequence_;
    const bool wasAsked = requested_.value_or(false) || state_ != State::off;
    requested_ = false;
    if (wasAsked && proxy_) {
        auto proxy = proxy_;
        const quint16 socks = socksPort_, http = httpPort_;
        (void)QtConcurrent::run(&thread_, [=] { proxy->apply(false, socks, http, {}); });
    }
    thread_.waitForDone();
    publish(State::off);
}

void ProxyGuard::recoverAfterCrash() {
    auto proxy = proxy_;
    if (!proxy) return;
    const quint16 socks = socksPort_, http = httpPort_;
    QtConcurrent::run(&thread_, [=] {
        // Something of ours still listening (another instance, the CLI): leave it alone.
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), http);
        if (probe.waitForConnected(500)) return false;
        return proxy->recoverAfterCrash(socks, http);
    }).then(this, [this](bool restored) {
        if (restored) emit restoredAfterCrash();
    });
}

}  // namespace corvane::app
