/*
 * Keeps a relay in touch with its service: a background thread posts a signed heartbeat, and the
 * revocation page in the answer updates the shared token rules. start() restores the saved copy,
 * if a path is set, and opens the link before it launches run(); each round there goes through
 * beat(), post() and parse_http_answer(). copy_ and last_ts_ have no lock, so they belong to that
 * thread until it is joined. The mutex guards stopping_, while the page time and the failure count
 * are atomics that other threads may read.
 */
#include "relay/token_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "relay/log.h"

namespace corvane::relay {
namespace {

// An answer carries at most one page of a thousand revocations.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// run() strips this prefix again before it logs, so the two must change together.
Error io(const std::string& why) { return make_error(ErrorCategory::Io, "heartbeat: " + why); }

}  // namespace

// Writes to `out` only after every check has passed, so a refused URL leaves the settings as they
// were.
Result<Unit> parse_service_url(std::string_view url, FeedSettings& out) {
    constexpr std::string_view kPlain = "http://", kTls = "https://";
    const bool tls = url.starts_with(kTls);
    if (!tls && !url.starts_with(kPlain))
        return make_error(ErrorCategory::Config, "--service needs http://ADDR:PORT or https://HOST:PORT");
    url.remove_prefix(tls ? kTls.size() : kPlain.size());
    while (url.ends_with("/")) url.remove_suffix(1);
    std::string_view host, port;
    if (url.starts_with("[")) {
        // "[::1]:8080" has "]:" at index 4, which gives host "::1" and port "8080"; the brackets
        // are dropped here and put back by post().
        const size_t close = url.find("]:");
        if (close == std::string_view::npos) return make_error(ErrorCategory::Config, "--service: bad address");
        host = url.substr(1, close - 1);
        port = url.substr(close + 2);
    } else {
        const size_t colon = url.rfind(':');
        if (colon == std::string_view::npos) return make_error(ErrorCategory::Config, "--service needs a port");
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be digits: "80x" stops early and an empty port sets ec. 70000 fits in
    // `unsigned`, so the range check is what refuses it before the cast to 16 bits.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
        return make_error(ErrorCategory::Config, "--service: bad port");
    in6_addr a6;
    in_addr a4;
    const std::string h(host);
    // inet_pton is used as a syntax test; the parsed addresses are thrown away and the text is
    // what gets stored.
    const bool literal = inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
    if (!tls && !literal)
        return make_error(ErrorCategory::Config, "--service needs http://ADDR:PORT with a literal address");
    // A name: letters, digits, '-' and '.', as DNS has them; nothing a resolver could read otherwise.
    const bool name = !h.empty() && h.size() <= 253 && h.front() != '-' && h.front() != '.' &&
                      h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
                          std::string::npos;
    if (tls && !literal && !name) return make_error(ErrorCategory::Config, "--service: bad host name");
    out.service_host = h;
    out.service_port = uint16_t(p);
    out.service_tls = tls;
    return Unit{};
}

// `out` must have room for n bytes; n = 32 asks for 64 digits. A file that cannot be opened gives
// the same error as one with bad contents.
Result<Unit> read_hex_file(const std::string& path, uint8_t* out, size_t n) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || !fleet::from_hex(text.str(), out, n))
        return make_error(ErrorCategory::Config, path + ": want one line of " + std::to_string(2 * n) + " hex digits");
    return Unit{};
}

Result<HttpAnswer> parse_http_answer(std::string_view bytes) {
    const size_t head_end = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("HTTP/1.") || bytes.size() < 12 || head_end == std::string_view::npos)
        return io("not an HTTP answer");
    HttpAnswer a;
    // In "HTTP/1.1 200" the status code sits at offsets 9 to 11; the size check above makes those
    // reads valid.
    auto [end, ec] = std::from_chars(bytes.data() + 9, bytes.data() + 12, a.status);
    if (ec != std::errc() || end != bytes.data() + 12) return io("bad status line");
    a.body = std::string(bytes.substr(head_end + 4));
    return a;
}

FeedReporter::FeedReporter(FeedSettings settings, TokenSet tokens, std::function<void()> end_refused,
                           std::function<double()> load)
    : settings_(std::move(settings)), tokens_(std::move(tokens)), end_refused_(std::move(end_refused)), load_(std::move(load)) {}

// Stops without a last heartbeat, unlike drain_and_stop(). The thread is not joinable if start()
// failed or drain_and_stop() has already joined it.
FeedReporter::~FeedReporter() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Result<Unit> FeedReporter::start() {
    if (!settings_.copy_path.empty()) {
        auto copy = fleet::load_copy(settings_.copy_path);
        if (!copy) return copy.error();
        copy_ = copy.value();
        // Done before the thread exists, so revocations heard in an earlier run are in force
        // before the first heartbeat. The feed's age then counts from when the copy was issued,
        // not from this start.
        tokens_.set_revoked(copy_.revoked);
        last_page_at_ = copy_.issued_at;
    }
    auto link = ServiceLink::open({settings_.service_host, settings_.service_port, settings_.service_tls,
                                   settings_.service_ca_file});
    if (!link) return link.error();
    link_ = std::move(link.value());
    thread_ = std::thread([this] { run(); });
    return Unit{};
}

// The join comes before the last beat because beat() uses copy_ and last_ts_ without a lock. That
// beat runs on the caller's thread, and its failure is ignored so that shutdown goes on.
void FeedReporter::drain_and_stop() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    (void)beat(true);
}

// Gives -1 while no page has been taken; a page issued at 1000 and read at 1060 gives 60.
int64_t FeedReporter::feed_age_seconds() const {
    const int64_t at = last_page_at_.load();
    return at == 0 ? -1 : unix_now() - at;
}

// Beats first and waits afterwards, so the service hears from the relay as soon as the thread
// starts.
void FeedReporter::run() {
    for (;;) {
        if (auto r = beat(false); !r) {
            ++failures_;
            // Once per distinct cause, not once a beat.
            if (r.error().message != last_failure_) {
                last_failure_ = r.error().message;
                std::string_view why = last_failure_;
                // The prefix is 11 characters long; "heartbeat: service answered 503" is logged as
                // "heartbeat failed: service answered 503".
                if (why.starts_with("heartbeat: ")) why.remove_prefix(11);
                Logger().line("heartbeat failed: " + std::string(why));
            }
        } else if (!last_failure_.empty()) {
            last_failure_.clear();
            Logger().line("heartbeat: the service answers again");
        }
        // Checked after failed beats too, since a feed that has gone silent is just what this must
        // notice. A negative age, as when no page was ever taken, counts as stale.
        if (settings_.fail_closed) {
            const int64_t age = feed_age_seconds();
            tokens_.set_feed_stale(age < 0 || age > settings_.stale_after.count());
        }
        // The lock is taken for the wait and not for the beat, so a stopping thread can set the
        // flag during network I/O. The predicate catches a stop that was set before the wait
        // began.
        std::unique_lock lock(m_);
        if (cv_.wait_for(lock, settings_.interval, [this] { return stopping_; })) return;
    }
}

// Nothing is taken from an answer until its page has been decoded and applied to a copy; an error
// before that leaves copy_ and its cursor alone, so the next beat asks from the same place.
Result<Unit> FeedReporter::beat(bool draining) {
    fleet::Heartbeat hb;
    hb.relay_id = settings_.relay_id;
    // Strictly increasing, even when two beats fall in one second.
    hb.ts = std::max(unix_now(), last_ts_);
    last_ts_ = hb.ts;
    hb.region = settings_.region;
    hb.host = settings_.public_host;
    hb.version = settings_.version;
    hb.draining = draining;
    hb.load = load_ ? load_() : 0;
    hb.cursor = copy_.cursor;
    const std::string body = fleet::encode_heartbeat(hb);
    // The signature covers the very bytes that are posted, so the body must not be encoded a
    // second time.
    auto answer = post(body, fleet::sign_body(body, settings_.identity));
    if (!answer) return answer.error();
    if (answer->status != 200) return io("service answered " + std::to_string(answer->status));
    // With exceptions turned off, malformed JSON yields a discarded value, which the is_object()
    // test below refuses.
    const auto j = nlohmann::json::parse(answer->body, nullptr, false);
    if (!j.is_object() || !j.contains("page")) return io("answer without a page");
    auto page = fleet::decode_page(j["page"].dump(), settings_.feed_key);
    if (!page) return page.error();
    auto next = fleet::apply_page(copy_, page.value());
    if (!next) return next.error();
    // Must be compared before copy_ is overwritten below.
    const bool news = next->cursor != copy_.cursor;
    copy_ = std::move(next.value());
    // Updated even when the page brings no news, so a quiet but working feed does not grow stale.
    last_page_at_ = copy_.issued_at;
    if (news) {
        // On disk first: a restart right after must not forget what it was told.
        if (!settings_.copy_path.empty())
            if (auto saved = fleet::save_copy(copy_, settings_.copy_path); !saved) return saved.error();
        // The rules must change before end_refused_ runs, as the callback ends sessions by what
        // the rules now refuse.
        tokens_.set_revoked(copy_.revoked);
        if (end_refused_) end_refused_();
    }
    return Unit{};
}

Result<HttpAnswer> FeedReporter::post(const std::string& body, const std::string& signature) {
    // A colon can only come from an IPv6 literal, because parse_service_url() allows none in a
    // name; the Host header needs such a literal in brackets.
    const bool v6 = settings_.service_host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + settings_.service_host + "]" : settings_.service_host;
    const std::string request = "POST " + std::string(fleet::kHeartbeatPath) + " HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n" + std::string(fleet::kSignatureHeader) + ": " + signature +
                                "\r\nConnection: close\r\n\r\n" + body;
    // link_ is null until start() has succeeded, so a drain without a start ends here with an
    // error.
    if (!link_) return io("not started");
    auto answer = link_->exchange(request, kMaxAnswerBytes, kIoTimeoutMs);
    if (!answer) return io(answer.error().message);
    return parse_http_answer(answer.value());
}

}  // namespace corvane::relay
