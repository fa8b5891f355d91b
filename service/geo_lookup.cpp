/*
 * Looks up an address in MaxMind-format files and gathers what they hold into one NetworkFacts.
 * GeoDatabases owns up to two files and asks each in turn; a MaxMindFile finds the entry for the
 * address, then follows key paths inside it to single values. Lookups do not report errors:
 * whatever is missing or of an unexpected type stays unset. Only opening a file can fail loudly.
 */
#include "service/geo_lookup.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>

namespace corvane::service {
namespace {

// The record for `addr`, or nothing (no match, or an IPv6 address in an IPv4-only file).
std::optional<MMDB_entry_s> find_entry(MMDB_s& db, const IpAddress& addr) {
    sockaddr_storage ss{};
    if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, addr.bytes.data() + 12, 4);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, addr.bytes.data(), 16);
    }
    int err = MMDB_SUCCESS;
    MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&ss), &err);
    // err reports a failed lookup, found_entry a lookup that worked but matched no network; both
    // count as unknown.
    if (err != MMDB_SUCCESS || !res.found_entry) return std::nullopt;
    return res.entry;
}

// `path` is a list of keys that must end in nullptr, which is how the library finds its end.
std::optional<MMDB_entry_data_s> value_at(MMDB_entry_s entry, const char* const* path) {
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
    return data;
}

std::optional<int64_t> integer_of(const MMDB_entry_data_s& d) {
    switch (d.type) {
        case MMDB_DATA_TYPE_UINT16: return d.uint16;
        case MMDB_DATA_TYPE_UINT32: return d.uint32;
        case MMDB_DATA_TYPE_INT32: return d.int32;
        // A value above INT64_MAX would turn negative in int64_t, so it is treated as unknown.
        case MMDB_DATA_TYPE_UINT64: return d.uint64 <= INT64_MAX ? std::optional<int64_t>(d.uint64) : std::nullopt;
        default: return std::nullopt;
    }
}

std::optional<double> double_of(const MMDB_entry_data_s& d) {
    if (d.type == MMDB_DATA_TYPE_DOUBLE) return d.double_value;
    if (d.type == MMDB_DATA_TYPE_FLOAT) return d.float_value;
    return std::nullopt;
}

}  // namespace

MaxMindFile::MaxMindFile() : db_(std::make_unique<MMDB_s>()) {}

MaxMindFile::~MaxMindFile() {
    // db_ is null only after a failed open, which has nothing left to release.
    if (db_) MMDB_close(db_.get());
}

Result<std::unique_ptr<MaxMindFile>> MaxMindFile::open(const std::string& path) {
    std::unique_ptr<MaxMindFile> f(new MaxMindFile());
    const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, f->db_.get());
    if (rc != MMDB_SUCCESS) {
        // MMDB_open frees its own resources when it fails, so the destructor must not call
        // MMDB_close on this struct.
        f->db_.reset();  // nothing to close
        return make_error(ErrorCategory::Io, "cannot open address database " + path + ": " + MMDB_strerror(rc));
    }
    return f;
}

void MaxMindFile::add_asn_facts(const IpAddress& addr, NetworkFacts& facts) const {
    auto entry = find_entry(*db_, addr);
    if (!entry) return;
    static const char* const kAsn[] = {"autonomous_system_number", nullptr};
    static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
    if (auto d = value_at(*entry, kAsn)) facts.asn = integer_of(*d);
    if (auto d = value_at(*entry, kOrg); d && d->type == MMDB_DATA_TYPE_UTF8_STRING && d->data_size > 0) {
        // The library's strings are not null-terminated, so the length must come from data_size;
        // the copy also outlives the mapped file.
        facts.org = std::string(d->utf8_string, d->data_size);
    }
}

void MaxMindFile::add_city_facts(const IpAddress& addr, NetworkFacts& facts) const {
    auto entry = find_entry(*db_, addr);
    if (!entry) return;
    static const char* const kLat[] = {"location", "latitude", nullptr};
    static const char* const kLon[] = {"location", "longitude", nullptr};
    auto lat = value_at(*entry, kLat);
    auto lon = value_at(*entry, kLon);
    // A latitude without a longitude is of no use, so neither is set unless the entry has both.
    if (!lat || !lon) return;
    facts.lat = double_of(*lat);
    facts.lon = double_of(*lon);
}

Result<std::shared_ptr<const GeoDatabases>> GeoDatabases::open(const std::string& asn_path, const std::string& city_path) {
    auto dbs = std::make_shared<GeoDatabases>();
    if (!asn_path.empty()) {
        auto f = MaxMindFile::open(asn_path);
        // An empty path skips a file, but a path that was given and cannot be opened fails the
        // whole call.
        if (!f) return f.error();
        dbs->asn_ = std::move(f.value());
    }
    if (!city_path.empty()) {
        auto f = MaxMindFile::open(city_path);
        if (!f) return f.error();
        dbs->city_ = std::move(f.value());
    }
    return std::shared_ptr<const GeoDatabases>(std::move(dbs));
}

NetworkFacts GeoDatabases::lookup(const IpAddress& addr) const {
    NetworkFacts facts;
    if (asn_) asn_->add_asn_facts(addr, facts);
    if (city_) city_->add_city_facts(addr, facts);
    return facts;
}

}  // namespace corvane::service
