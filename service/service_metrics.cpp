/*
 * Counts answers and heartbeats and serves the totals through prometheus-cpp, whose types stay out
 * of the header. start constructs a Served, which creates its counters first and then hands the
 * registry to the exposer; after that, the two methods only increment.
 */
#include "service/service_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include <array>

namespace corvane::service {
namespace {

class Served final : public ServiceMetrics {
public:
    explicit Served(const std::string& address) : exposer_(address, 1) {
        auto& r = prometheus::BuildCounter().Name("corvane_service_responses_total").Help("Answers by status class").Register(*registry_);
        // Index 0 is "1xx" and index 4 is "5xx".
        for (size_t i = 0; i < classes_.size(); ++i) classes_[i] = &r.Add({{"status", std::to_string(i + 1) + "xx"}});
        auto& h = prometheus::BuildCounter().Name("corvane_service_heartbeats_total").Help("Relay heartbeats by outcome").Register(*registry_);
        accepted_ = &h.Add({{"outcome", "accepted"}});
        unauthorised_ = &h.Add({{"outcome", "unauthorised"}});
        failed_ = &h.Add({{"outcome", "failed"}});
        // The exposer keeps only a weak reference, so registry_ must stay a member for the
        // counters to be served.
        exposer_.RegisterCollectable(registry_);
    }
    void response(int status) override {
        // 404 / 100 - 1 is 3, the "4xx" counter. The range test keeps the index within the five
        // entries.
        if (status >= 100 && status < 600) classes_[size_t(status / 100 - 1)]->Increment();
    }
    void heartbeat(int status) override {
        (status == 200 ? accepted_ : status == 401 ? unauthorised_ : failed_)->Increment();
    }

private:
    prometheus::Exposer exposer_;
    std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
    // The registry owns the counters; these pointers are valid as long as it lives.
    std::array<prometheus::Counter*, 5> classes_{};
    prometheus::Counter *accepted_, *unauthorised_, *failed_;
};

}  // namespace

Result<std::unique_ptr<ServiceMetrics>> ServiceMetrics::start(const std::string& address) {
    // The exposer's constructor throws when it cannot listen on the address; callers get that as
    // an error value.
    try {
        return std::unique_ptr<ServiceMetrics>(new Served(address));
    } catch (const std::exception& e) {
        return make_error(ErrorCategory::Config, "cannot serve metrics on " + address + ": " + e.what());
    }
}

}  // namespace corvane::service
