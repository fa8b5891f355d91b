// SIGINT and SIGTERM delivered as a Qt signal on the main thread (self-pipe).
#pragma once
#include <QObject>

class QSocketNotifier;

namespace corvane::app {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
signals:
    void terminationRequested(int signal);

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace corvane::app
