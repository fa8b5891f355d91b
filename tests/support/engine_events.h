// Records the engine's events for in-process tests, and waits for them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testing {

class EngineEvents {
public:
    using Match = std::function<bool(const nlohmann::json&)>;

    EngineEvents();   // becomes the engine's event callback
    ~EngineEvents();  // removes it

    // How many events of `kind` so far that `match` accepts (all of that kind when empty).
    size_t count(const std::string& kind, const Match& match = {}) const;
    // Waits until count(kind, match) >= min_count.
    bool wait_for(const std::string& kind, std::chrono::milliseconds limit, size_t min_count = 1,
                  const Match& match = {}) const;
    // The kinds in order, e.g. "starting ready carriers" (for failure messages).
    std::string kinds() const;
    std::vector<nlohmann::json> all() const;

private:
    static void on_event(const char* json, void* self);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<nlohmann::json> events_;
};

}  // namespace corvane::testing
