// One app per user: a second launch asks the running one to show its panel and exits.
#pragma once
#include <QObject>
#include <QString>

class QLocalServer;

namespace corvane::app {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    // True when another instance answered (and was asked to show its panel).
    bool notifyRunning();
    // Becomes the running instance; false when the name cannot be taken.
    bool listen();
    static QString defaultName();
signals:
    void showRequested();

private:
    QString name_;
    QLocalServer* server_ = nullptr;
};

}  // namespace corvane::app
