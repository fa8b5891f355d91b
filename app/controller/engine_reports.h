// The engine's statistics and benchmark JSON, decoded into the controller's records.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

#include "carrier_count.h"
namespace corvane::app {

struct PoolStats {
    QString transport = QStringLiteral("quic-bbr");
    QString active_server;
    int64_t target_carriers = kDefaultCarrierCount;
    int64_t warm_carriers = 0;
    uint64_t avg_rtt_ms = 0;
    uint64_t total_streams = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
    uint64_t blocked_trackers = 0;
    bool operator==(const PoolStats&) const = default;
};

// What is shown while no engine runs.
PoolStats idleStats(int64_t targetCarriers);

// Every key must be present with its type; anything else (including "{}") gives nothing.
std::optional<PoolStats> decodePoolStats(const QByteArray& json);

struct OriginResult {
    QString name;
    QString url;
    std::optional<double> raw_secs;
    std::optional<double> corvane_secs;
    std::optional<double> speedup;
    bool operator==(const OriginResult&) const = default;
};

struct BenchReport {
    std::optional<double> raw_burst_secs;
    std::optional<double> corvane_burst_secs;
    std::optional<double> burst_speedup;
    uint64_t raw_failures = 0;
    uint64_t corvane_failures = 0;
    QList<OriginResult> origins;
    bool operator==(const BenchReport&) const = default;
};

std::optional<BenchReport> decodeBenchReport(const QByteArray& json);

}  // namespace corvane::app
