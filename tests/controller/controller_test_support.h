// Shared pieces of the controller tests: an event-loop wait, options that reach nothing outside
// this machine, and a scripted local service answering /v1/health and /v1/pops.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/controller/controller_options.h"

namespace httplib { class Server; }

namespace corvane::app::testing_support {

// Runs the event loop until pred holds or limitMs passes.
bool waitUntil(const std::function<bool()>& pred, int limitMs);
void spin(int ms);

// Service and portals on a closed loopback port; no platform observers, no system proxy, the
// token in a private file; short timers.
ControllerOptions offlineOptions();

class ScriptedService {
public:
    ScriptedService();
    ~ScriptedService();
    QString base() const;
    void setHealth(int status, std::string body, int delayMs = 0);
    void setPops(int status, std::string body, int delayMs = 0);
    int healthHits() const { return healthHits_; }
    int popsHits() const { return popsHits_; }

private:
    struct Answer { int status = 200; std::string body = "{}"; int delayMs = 0; };
    Answer answer(const Answer& a) const;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    Answer health_, pops_{200, R"({"pops":[]})", 0};
    std::atomic<int> healthHits_{0}, popsHits_{0};
};

// A networksetup stand-in that records its calls; `webProxyOn` makes -getwebproxy report our port.
class RecordingNetworkSetup {
public:
    explicit RecordingNetworkSetup(bool webProxyOn = false, quint16 httpPort = 8080);
    QString path() const;
    QStringList calls() const;

private:
    QTemporaryDir dir_;
};

}  // namespace corvane::app::testing_support
