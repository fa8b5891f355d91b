// Network facts for an address from MaxMind-format ASN and City databases.
#pragma once
#include <memory>
#include <string>

#include "core/result.h"
#include "service/health_body.h"
#include "service/ip_address.h"

struct MMDB_s;

namespace corvane::service {

// One opened database file (memory-mapped, read-only; lookups may run on any thread).
class MaxMindFile {
public:
    static Result<std::unique_ptr<MaxMindFile>> open(const std::string& path);
    ~MaxMindFile();
    MaxMindFile(const MaxMindFile&) = delete;
    MaxMindFile& operator=(const MaxMindFile&) = delete;

    // Adds what this file knows about `addr` to `facts`.
    void add_asn_facts(const IpAddress& addr, NetworkFacts& facts) const;
    void add_city_facts(const IpAddress& addr, NetworkFacts& facts) const;

private:
    MaxMindFile();
    std::unique_ptr<MMDB_s> db_;
};

// The ASN and City files the operator named; either may be missing.
class GeoDatabases {
public:
    static Result<std::shared_ptr<const GeoDatabases>> open(const std::string& asn_path, const std::string& city_path);
    NetworkFacts lookup(const IpAddress& addr) const;

private:
    std::unique_ptr<MaxMindFile> asn_;
    std::unique_ptr<MaxMindFile> city_;
};

}  // namespace corvane::service
