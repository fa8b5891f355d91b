// The carrier count the app asks the engine for: its own default (more carriers than the
// engine's, for a cabin link), and the range the engine accepts.
#pragma once
#include "client/corvane.h"

namespace corvane::app {

inline constexpr int kDefaultCarrierCount = 6;
inline constexpr int kMinCarrierCount = CORVANE_MIN_CARRIERS;
inline constexpr int kMaxCarrierCount = CORVANE_MAX_CARRIERS;

}  // namespace corvane::app
