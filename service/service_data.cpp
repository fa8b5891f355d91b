/*
 * Keeps the relay list body and the address databases behind shared pointers. A reload reads,
 * checks and builds with the mutex free and locks it only to swap the pointer in, so a failure
 * returns before anything has changed.
 */
#include "service/service_data.h"

#include "service/pops.h"

namespace corvane::service {
namespace {
constexpr size_t kMaxPopsFileBytes = 1 << 20;
}

ServiceData::ServiceData(const ServiceConfig& config)
    : pops_path_(config.pops_file), asn_path_(config.asn_db), city_path_(config.city_db) {}

Result<size_t> ServiceData::reload_pops() {
    auto text = read_small_file(pops_path_, kMaxPopsFileBytes);
    if (!text) return text.error();
    auto pops = parse_pops_document(text.value());
    if (!pops) return make_error(ErrorCategory::Config, pops_path_ + ": " + pops.error().message);
    // Rendered once per reload, so requests share one finished string.
    auto body = std::make_shared<const std::string>(service::pops_body(pops.value()));
    std::lock_guard lock(mutex_);
    pops_body_ = std::move(body);
    return pops->size();
}

Result<Unit> ServiceData::reload_geo() {
    auto dbs = GeoDatabases::open(asn_path_, city_path_);
    if (!dbs) return dbs.error();
    std::lock_guard lock(mutex_);
    geo_ = std::move(dbs.value());
    return Unit{};
}

std::shared_ptr<const std::string> ServiceData::pops_body() const {
    // Copying the pointer under the lock adds an owner before a reload can drop the old body.
    std::lock_guard lock(mutex_);
    return pops_body_;
}

std::shared_ptr<const GeoDatabases> ServiceData::geo() const {
    std::lock_guard lock(mutex_);
    return geo_;
}

}  // namespace corvane::service
