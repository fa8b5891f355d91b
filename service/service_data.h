// What the handlers serve, swapped whole on reload: the relay list body and the address databases.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "service/config.h"
#include "service/geo_lookup.h"

namespace corvane::service {

class ServiceData {
public:
    explicit ServiceData(const ServiceConfig& config);

    // Reads the relay list again. A file that does not pass leaves the last good list in place.
    Result<size_t> reload_pops();
    // Opens the address databases again; a failure keeps the ones already open.
    Result<Unit> reload_geo();

    std::shared_ptr<const std::string> pops_body() const;
    std::shared_ptr<const GeoDatabases> geo() const;

private:
    std::string pops_path_;
    std::string asn_path_;
    std::string city_path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> pops_body_;
    std::shared_ptr<const GeoDatabases> geo_;
};

}  // namespace corvane::service
