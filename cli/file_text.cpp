/*
 * Reads a file in 8 KiB pieces into one string and turns open, read and size failures into Config
 * errors.
 */
#include "file_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

corvane::Result<std::string> read_small_file(const std::string& path, const std::string& what) {
    auto fail = [&](const std::string& why) {
        return corvane::make_error(corvane::ErrorCategory::Config, "cannot read " + what + " " + path + ": " + why);
    };
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(std::strerror(errno));
    std::string text;
    char buf[8192];
    // Reading goes on until text has passed the limit, so at most one buffer more than 1 MiB is
    // held however large the file is.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxSmallFileBytes) text.append(buf, n);
    bool failed = std::ferror(f);
    // fclose() may change errno, so the read error is kept first.
    int err = errno;
    std::fclose(f);
    if (failed) return fail(std::strerror(err));
    if (text.size() > kMaxSmallFileBytes)
        return corvane::make_error(corvane::ErrorCategory::Config, what + " " + path + " is larger than 1 MiB");
    return text;
}
