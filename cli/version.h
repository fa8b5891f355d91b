// The project version, set by the build.
#pragma once

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by the build"
#endif

inline constexpr const char* kCorvaneVersion = CORVANE_VERSION;
