/*
 * Recognises two kinds of engine log line by their text, a carrier's READY and its drop, and
 * counts the drops that follow their own READY within kQuickDrop. feed() remembers when each index
 * became ready and pairs a later drop with that time. The call that completes the run of quick
 * drops returns true, and hinted_ keeps later calls at false.
 */
#include "carrier_watch.h"

#include <charconv>

namespace {

constexpr std::string_view kCarrierPrefix = "[corvane-client v2] Carrier #";

enum class CarrierEvent { None, Ready, Dropped };

CarrierEvent parse_event(std::string_view line, unsigned& index) {
    size_t at = line.find(kCarrierPrefix);
    if (at == std::string_view::npos) return CarrierEvent::None;
    std::string_view rest = line.substr(at + kCarrierPrefix.size());
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (ec != std::errc()) return CarrierEvent::None;
    rest = rest.substr(size_t(end - rest.data()));
    if (rest.starts_with(" READY")) return CarrierEvent::Ready;
    if (rest.starts_with(" dropped")) return CarrierEvent::Dropped;
    return CarrierEvent::None;
}

}  // namespace

bool CarrierWatch::feed(std::string_view line, Clock::time_point now) {
    unsigned index = 0;
    switch (parse_event(line, index)) {
    case CarrierEvent::None:
        return false;
    case CarrierEvent::Ready:
        ready_at_[index] = now;
        return false;
    case CarrierEvent::Dropped:
        break;
    }
    auto it = ready_at_.find(index);
    bool quick = it != ready_at_.end() && now - it->second < kQuickDrop;
    // A drop uses up its READY time, so a second drop line for the same index without a new READY
    // is not quick and sets the count to 0. Carriers 0, 1 and 2, each dropping one second after
    // READY, take it to 1, 2 and 3, and the third returns true.
    if (it != ready_at_.end()) ready_at_.erase(it);
    refusals_in_row_ = quick ? refusals_in_row_ + 1 : 0;
    if (hinted_ || refusals_in_row_ < kRefusalsBeforeHint) return false;
    hinted_ = true;
    return true;
}
