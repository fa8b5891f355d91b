// What a server connection shares with the server's receive loop: the table routing
// connection IDs to connections, the place each connection holds in the connection budget,
// and the datagrams handed from the loop to a connection's strand.
#pragma once
#include <asio/ip/udp.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"

namespace corvane::quic {

class ConnectionDriver;

// CID -> connection, shared by the server's receive loop and its connections' strands.
class Router {
public:
    void add(std::string key, std::weak_ptr<ConnectionDriver> c) {
        std::lock_guard lk(mu_);
        routes_[std::move(key)] = std::move(c);
    }
    void remove(const std::string& key) {
        std::lock_guard lk(mu_);
        routes_.erase(key);
    }
    std::shared_ptr<ConnectionDriver> find(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = routes_.find(key);
        return it == routes_.end() ? nullptr : it->second.lock();
    }
    std::vector<std::shared_ptr<ConnectionDriver>> all() {
        std::lock_guard lk(mu_);
        std::vector<std::shared_ptr<ConnectionDriver>> out;
        for (auto& [k, w] : routes_)
            if (auto c = w.lock()) out.push_back(std::move(c));
        return out;
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::weak_ptr<ConnectionDriver>> routes_;
};

// One place in the server's connection budget, given back when the connection closes or is
// destroyed, whichever comes first.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> live) : live_(std::move(live)) { ++*live_; }
    ~ConnectionSlot() { --*live_; }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<std::atomic<size_t>> live_;
};

// Datagrams for one connection, end to end in one buffer.
struct DatagramBatch {
    struct Item {
        size_t off, len;
        asio::ip::udp::endpoint from;
    };
    Bytes data;
    std::vector<Item> items;

    void add(const uint8_t* p, size_t n, const asio::ip::udp::endpoint& from) {
        items.push_back(Item{data.size(), n, from});
        data.insert(data.end(), p, p + n);
    }
};

}  // namespace corvane::quic
