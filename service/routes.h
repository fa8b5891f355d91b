// GET /v1/health and GET /v1/pops, and the answers for everything else.
#pragma once
#include <httplib.h>

#include "service/config.h"
#include "service/service_data.h"

namespace corvane::service {

class FleetService;

// `config`, `data` and `fleet` (null: no fleet) must outlive the server.
void install_routes(httplib::Server& server, const ServiceConfig& config, const ServiceData& data,
                    FleetService* fleet = nullptr);

}  // namespace corvane::service
