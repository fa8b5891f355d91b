#include "relay/token_set.h"

#include <fstream>
#include <sstream>

#include "core/crypto/key_schedule.h"

namespace corvane::relay {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

Result<TokenSet> TokenSet::parse(std::string_view text) {
    TokenSet set;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The hello carries the token length in 16 bits; a longer token could never log in.
        if (line.size() > core::kMaxTokenLen)
            return make_error(ErrorCategory::Config,
                              "token on line " + std::to_string(line_no) + " is longer than 65535 bytes");
        set.add(line);
    }
    if (set.count_ == 0) return make_error(ErrorCategory::Config, "no tokens found");
    return set;
}

Result<TokenSet> TokenSet::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(ErrorCategory::Config, "cannot read tokens file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return make_error(ErrorCategory::Config, "cannot read tokens file " + path);
    auto set = parse(text.str());
    if (!set) return make_error(ErrorCategory::Config, "tokens file " + path + ": " + set.error().message);
    return set;
}

bool TokenSet::contains(ByteView token) const {
    // Looked up by the token's public identifier, never by the token itself, and the secret
    // found is compared in constant time.
    core::Digest secret = core::derive_carrier_secret(token);
    auto known = secret_for(core::derive_token_id(secret));
    return known && core::mac_equal(*known, secret);
}

}  // namespace corvane::relay

namespace corvane::relay {

void TokenSet::add(std::string_view token) {
    core::Digest secret = core::derive_carrier_secret(as_bytes(token));
    core::TokenId id = core::derive_token_id(secret);
    if (secrets_by_id_.emplace(std::string(id.begin(), id.end()), secret).second) ++count_;
}

std::optional<core::Digest> TokenSet::secret_for(const core::TokenId& token_id) const {
    auto it = secrets_by_id_.find(std::string(token_id.begin(), token_id.end()));
    if (it == secrets_by_id_.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvane::relay
