/*
 * Installs the handlers that answer requests. The pre-routing handler sees a request first and
 * refuses by its head; what it lets through goes to a route, and the error handler gives an error
 * without a body its JSON text. The health and relay list routes take shared pointers from
 * ServiceData, so a reload in the middle of a request leaves the answer being built on the old
 * data. The handlers hold config and data by reference and the fleet by pointer.
 */
#include "service/routes.h"

#include <string>
#include <vector>

#include <chrono>

#include "relay/fleet/heartbeat.h"
#include "service/client_address.h"
#include "service/fleet_service.h"
#include "service/health_body.h"

namespace corvane::service {
namespace {

constexpr const char* kJson = "application/json";

std::string error_body(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

// Gives the error handler its text for statuses that arrive without a body; an unlisted one such
// as 502 becomes "error 502".
std::string status_text(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request too large";
        case 401: return "unauthorised";
        case 414: return "address too long";
        case 431: return "header fields too large";
        default: return "error " + std::to_string(status);
    }
}

// The library adds the connection's addresses to the header map; they do not count.
size_t header_count(const httplib::Request& req) {
    size_t n = 0;
    // The header map holds repeated names as separate entries, so ten lines of the same header
    // count as ten.
    for (const auto& [name, _] : req.headers) {
        n += name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT";
    }
    return n;
}

// Collects the X-Forwarded-For values in order, one string per header line, and leaves the choice
// between them and the connection's peer to choose_client_address.
IpAddress client_of(const httplib::Request& req, const NetworkSet& trusted) {
    auto peer = parse_ip(req.remote_addr);
    // An unreadable peer address gives the all-zero address, and the forwarded values are not
    // looked at.
    if (!peer) return IpAddress{};
    std::vector<std::string> forwarded;
    const size_t n = req.get_header_value_count("X-Forwarded-For");
    for (size_t i = 0; i < n; ++i) forwarded.push_back(req.get_header_value("X-Forwarded-For", i));
    return choose_client_address(*peer, forwarded, trusted);
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void install_routes(httplib::Server& server, const ServiceConfig& config, const ServiceData& data, FleetService* fleet) {
    const size_t max_headers = config.limits.max_headers;
    // Refusals decided from the request head alone, before the library would read any body.
    server.set_pre_routing_handler([max_headers, fleet](const httplib::Request& req, httplib::Response& res) {
        const auto refuse = [&res](int status, const char* text) {
            res.status = status;
            // A refused request may still have body bytes on the way, so the connection is closed
            // instead of being read for another request.
            res.set_header("Connection", "close");
            res.set_content(error_body(text), kJson);
            return httplib::Server::HandlerResponse::Handled;
        };
        // Comes before the path is looked at, so heartbeats are held to the same limit.
        if (header_count(req) > max_headers) return refuse(431, "too many header fields");
        // Relays' heartbeats: the one request with a body (its length already checked).
        if (fleet && req.path == fleet::kHeartbeatPath) {
            // Without a fleet this branch is skipped, and a POST to the heartbeat path gets the
            // general 405 below.
            if (req.method != "POST") {
                res.set_header("Allow", "POST");
                return refuse(405, "heartbeats are posted");
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            return refuse(405, "only GET is served");
        }
        // Nothing here takes a body; one left unread would be taken for the next request.
        if (req.has_header("Transfer-Encoding") || (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
            // A Content-Length of exactly "0" announces no body and gets through; the comparison
            // is on text, so "00" is refused.
            return refuse(413, "request bodies are not accepted");
        }
        // HEAD needs no routes of its own, since the library answers it through the Get handlers.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/v1/health", [&config, &data](const httplib::Request& req, httplib::Response& res) {
        NetworkFacts facts;
        // With no databases the facts keep their defaults and the answer is still sent. The local
        // pointer keeps the databases open during the lookup, even if a reload replaces them.
        if (auto geo = data.geo()) facts = geo->lookup(client_of(req, config.trusted_proxies));
        // The facts depend on the caller's address, so a cache must not give them to another
        // caller.
        res.set_header("Cache-Control", "no-store");
        res.set_content(health_body(config.version, facts, config.flight_probes), kJson);
    });

    if (fleet) {
        server.Post(std::string(fleet::kHeartbeatPath), [fleet](const httplib::Request& req, httplib::Response& res) {
            // A missing signature header arrives as an empty string, so the decision on it, and
            // the reply's status, rest with the fleet.
            auto reply = fleet->heartbeat(req.body, req.get_header_value(std::string(fleet::kSignatureHeader).c_str()), unix_now());
            res.status = reply.status;
            res.set_header("Cache-Control", "no-store");
            res.set_content(reply.body, kJson);
        });
    }

    server.Get("/v1/pops", [&config, &data, fleet](const httplib::Request& req, httplib::Response& res) {
        // The live list, nearest the caller first, while the store answers; the operator's file otherwise.
        if (fleet) {
            if (auto live = fleet->live_pops(unix_now())) {
                // Stays empty when there are no databases or the address has no known place;
                // nearest_first is called either way.
                std::optional<GeoPoint> caller;
                if (auto geo = data.geo()) caller = place_of(geo->lookup(client_of(req, config.trusted_proxies)));
                // The order depends on the caller, so this answer is not to be stored. The file's
                // list below is the same for everyone and may be stored, provided it is checked
                // again before use.
                res.set_header("Cache-Control", "no-store");
                res.set_content(live_pops_body(nearest_first(std::move(*live), caller)), kJson);
                return;
            }
        }
        auto body = data.pops_body();
        // The body is null until reload_pops has succeeded once; main does that before installing
        // the routes.
        if (!body) {
            res.status = 503;
            res.set_content(error_body("relay list not loaded"), kJson);
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*body, kJson);
    });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // A body already present came from a handler and is more specific: the 503 above keeps
        // "relay list not loaded", while an unknown path gets "not found".
        if (!res.body.empty()) return;
        res.set_content(error_body(status_text(res.status)), kJson);
    });
    // The exception's own text is not sent; the client sees the same message whatever was thrown.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(error_body("internal error"), kJson);
    });
}

}  // namespace corvane::service
