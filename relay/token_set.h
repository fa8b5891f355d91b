// The access tokens this relay accepts, read from a tokens file.
#pragma once
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/bytes.h"
#include "core/protocol/hello.h"
#include "core/result.h"

namespace corvane::relay {

class TokenSet {
public:
    // One token per line; blank lines, '#' comments and surrounding whitespace
    // (a trailing CR included) are ignored. No token at all is an error.
    static Result<TokenSet> parse(std::string_view text);
    static Result<TokenSet> load(const std::string& path);

    bool contains(ByteView token) const;
    // The carrier secret of the token a hello names by its public identifier.
    std::optional<core::Digest> secret_for(const core::TokenId& token_id) const;
    size_t size() const { return count_; }

private:
    void add(std::string_view token);

    size_t count_ = 0;
    std::unordered_map<std::string, core::Digest> secrets_by_id_;
};

}  // namespace corvane::relay
