#include "relay/relay_metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace corvane::relay {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;

// Sets every gauge from the relay's own counts when scraped, then hands them on.
class Scraped final : public prometheus::Collectable {
public:
    explicit Scraped(RelaySources s) : s_(std::move(s)) {
        auto& g = BuildGauge().Name("corvane_relay_open").Help("What the relay holds now").Register(*registry_);
        sessions_ = &g.Add({{"what", "sessions"}});
        carriers_ = &g.Add({{"what", "carriers"}});
        streams_ = &g.Add({{"what", "streams"}});
        quic_connections_ = &g.Add({{"what", "quic_connections"}});
        quic_streams_ = &g.Add({{"what", "quic_streams"}});
        auto& b = BuildGauge().Name("corvane_relay_budget_used_ratio").Help("Share of each budget in use").Register(*registry_);
        memory_ = &b.Add({{"budget", "buffers"}});
        descriptors_ = &b.Add({{"budget", "descriptors"}});
        auto& r = BuildCounter().Name("corvane_relay_refusals_total").Help("Clients refused, by reason").Register(*registry_);
        for (size_t i = 0; i < size_t(Refusal::kCount); ++i)
            refusals_[i] = &r.Add({{"reason", std::string(refusal_name(Refusal(i)))}});
        auto& bytes = BuildCounter().Name("corvane_relay_bytes_total").Help("Payload bytes carried, by direction").Register(*registry_);
        to_targets_ = &bytes.Add({{"direction", "to_targets"}});
        from_targets_ = &bytes.Add({{"direction", "from_targets"}});
        auto& p = BuildCounter()
                      .Name("corvane_relay_quic_parity_total")
                      .Help("Parity beside QUIC packets, counted as each connection that used it ends")
                      .Register(*registry_);
        parity_connections_ = &p.Add({{"what", "connections"}});
        parity_bytes_ = &p.Add({{"what", "bytes_sent"}});
        rebuilt_ = &p.Add({{"what", "datagrams_rebuilt"}});
        auto& f = BuildGauge().Name("corvane_relay_fleet").Help("The relay's link to the service").Register(*registry_);
        feed_age_ = &f.Add({{"what", "revocation_list_age_seconds"}});
        failures_ = &f.Add({{"what", "heartbeat_failures"}});
    }

    std::vector<prometheus::MetricFamily> Collect() const override {
        const RelayLoad& l = *s_.load;
        sessions_->Set(double(s_.sessions ? s_.sessions() : 0));
        carriers_->Set(double(l.carriers.load()));
        streams_->Set(double(l.streams.load()));
        quic_connections_->Set(double(l.quic_connections.load()));
        quic_streams_->Set(double(l.quic_streams.load()));
        const auto share = [](const Allowance& a) { return a.limit() ? double(a.used()) / double(a.limit()) : 0.0; };
        memory_->Set(share(*l.memory));
        descriptors_->Set(share(*l.descriptors));
        for (size_t i = 0; i < size_t(Refusal::kCount); ++i) {
            const uint64_t total = l.refusals.total(Refusal(i));
            if (total > refused_[i]) refusals_[i]->Increment(double(total - refused_[i]));
            refused_[i] = total;
        }
        const auto advance = [](prometheus::Counter* c, uint64_t now, uint64_t& seen) {
            if (now > seen) c->Increment(double(now - seen));
            seen = now;
        };
        advance(to_targets_, l.bytes_to_targets.load(), sent_seen_);
        advance(from_targets_, l.bytes_from_targets.load(), received_seen_);
        advance(parity_connections_, l.quic_parity_connections.load(), parity_connections_seen_);
        advance(parity_bytes_, l.quic_parity_bytes_sent.load(), parity_bytes_seen_);
        advance(rebuilt_, l.quic_datagrams_rebuilt.load(), rebuilt_seen_);
        feed_age_->Set(s_.feed_age_seconds ? double(s_.feed_age_seconds()) : -1);
        failures_->Set(s_.heartbeat_failures ? double(s_.heartbeat_failures()) : 0);
        return registry_->Collect();
    }

private:
    RelaySources s_;
    std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
    prometheus::Gauge *sessions_, *carriers_, *streams_, *quic_connections_, *quic_streams_, *memory_, *descriptors_;
    prometheus::Counter* refusals_[size_t(Refusal::kCount)];
    mutable uint64_t refused_[size_t(Refusal::kCount)] = {};  // scrapes come one at a time
    prometheus::Counter *to_targets_, *from_targets_;
    mutable uint64_t sent_seen_ = 0, received_seen_ = 0;
    prometheus::Counter *parity_connections_, *parity_bytes_, *rebuilt_;
    mutable uint64_t parity_connections_seen_ = 0, parity_bytes_seen_ = 0, rebuilt_seen_ = 0;
    prometheus::Gauge *feed_age_, *failures_;
};

class Served final : public RelayMetrics {
public:
    Served(std::unique_ptr<prometheus::Exposer> exposer, std::shared_ptr<Scraped> scraped)
        : exposer_(std::move(exposer)), scraped_(std::move(scraped)) {
        exposer_->RegisterCollectable(scraped_);
    }
    ~Served() override { exposer_->RemoveCollectable(scraped_); }

private:
    std::unique_ptr<prometheus::Exposer> exposer_;
    std::shared_ptr<Scraped> scraped_;
};

}  // namespace

Result<std::unique_ptr<RelayMetrics>> RelayMetrics::start(const std::string& address, RelaySources sources) {
    try {
        auto exposer = std::make_unique<prometheus::Exposer>(address, 1);
        return std::unique_ptr<RelayMetrics>(new Served(std::move(exposer), std::make_shared<Scraped>(std::move(sources))));
    } catch (const std::exception& e) {
        return make_error(ErrorCategory::Config, "cannot serve metrics on " + address + ": " + e.what());
    }
}

}  // namespace corvane::relay
