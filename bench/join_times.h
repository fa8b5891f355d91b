// Times of the joins a probe made in one phase (milliseconds), and how many failed.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::bench {

struct JoinSummary {
    size_t tries = 0, failed = 0;
    double median_ms = 0, max_ms = 0;
};

// Not thread-safe: the probe guards it.
class JoinTimes {
public:
    void add(double ms) { ms_.push_back(ms); }
    void fail() { ++failed_; }
    // The summary so far; starts over.
    JoinSummary take() {
        JoinSummary s;
        s.tries = ms_.size() + failed_;
        s.failed = failed_;
        if (!ms_.empty()) {
            std::sort(ms_.begin(), ms_.end());
            s.median_ms = ms_[ms_.size() / 2];
            s.max_ms = ms_.back();
        }
        ms_.clear();
        failed_ = 0;
        return s;
    }

private:
    std::vector<double> ms_;
    size_t failed_ = 0;
};

}  // namespace corvane::bench
