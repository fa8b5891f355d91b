// Small text files the CLI reads whole (run settings, token files).
#pragma once
#include <cstddef>
#include <string>

#include "core/result.h"

inline constexpr size_t kMaxSmallFileBytes = 1 << 20;

// The whole file; the error names `what` and the path ("cannot read origins file F: reason").
corvane::Result<std::string> read_small_file(const std::string& path, const std::string& what);
