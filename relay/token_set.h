// The access tokens this relay accepts, read from a tokens file.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/bytes.h"
#include "core/result.h"

namespace corvane::relay {

class TokenSet {
public:
    // One token per line; blank lines, '#' comments and surrounding whitespace
    // (a trailing CR included) are ignored. No token at all is an error.
    static Result<TokenSet> parse(std::string_view text);
    static Result<TokenSet> load(const std::string& path);

    bool contains(ByteView token) const;
    size_t size() const { return tokens_.size(); }

private:
    std::unordered_set<std::string> tokens_;
};

}  // namespace corvane::relay
