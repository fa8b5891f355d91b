/*
 * Parses a SOCKS5 handshake without doing any I/O, and turns binary IPv6 addresses into text. Each
 * feed() call consumes the bytes of one step, sets the next step and its wanted_ size, and returns
 * what the caller must do. The address type stored at the request head decides later how the
 * address bytes are read. A refusal ends the exchange, and the caller is expected to feed nothing
 * more.
 */
#include "client/proxy/socks5_codec.h"

#include <algorithm>
#include <cstdio>

#include "client/base/split_host_port.h"
#include "core/utf8.h"

namespace corvane::client {

// The length of b is not checked here: indexing relies on the caller passing exactly wanted()
// bytes.
Socks5Handshake::Action Socks5Handshake::feed(ByteView b) {
    switch (step_) {
    case Step::Greeting:
        if (b[0] != 0x05) return Action::Close;
        if (b[1] == 0) return Action::RejectMethods;
        step_ = Step::Methods;
        wanted_ = b[1];
        return Action::ReadMore;
    case Step::Methods:
        // We only serve clients that accept "no authentication" (0x00).
        if (std::find(b.begin(), b.end(), uint8_t(0x00)) == b.end()) return Action::RejectMethods;
        step_ = Step::RequestHead;
        wanted_ = 4;
        return Action::SendMethodSelection;
    case Step::RequestHead:
        if (b[0] != 0x05 || b[1] != 0x01) return Action::RejectCommand;
        atyp_ = b[3];
        if (atyp_ == 0x01) {
            step_ = Step::Address;
            wanted_ = 4;
        } else if (atyp_ == 0x04) {
            // IPv4, IPv6 and names share the Address step; atyp_ tells them apart when the bytes
            // arrive.
            step_ = Step::Address;
            wanted_ = 16;
        } else if (atyp_ == 0x03) {
            step_ = Step::DomainLength;
            wanted_ = 1;
        } else {
            return Action::Close;
        }
        return Action::ReadMore;
    case Step::DomainLength:
        step_ = Step::Address;
        wanted_ = b[0];
        if (wanted_ == 0) {  // empty name: nothing to read, go straight to the port
            host_.clear();
            step_ = Step::Port;
            wanted_ = 2;
        }
        return Action::ReadMore;
    case Step::Address:
        if (atyp_ == 0x01) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            host_ = buf;
        } else if (atyp_ == 0x04) {
            host_ = format_ipv6(b.data());
        } else {
            host_ = utf8_lossy(b);
        }
        step_ = Step::Port;
        wanted_ = 2;
        return Action::ReadMore;
    case Step::Port:
        port_ = get_u16(b.data());
        step_ = Step::Done;
        wanted_ = 0;
        // An empty name is let through at the length step and refused here, once the port has been
        // read, so the client gets a reply.
        if (port_ == 0 || !is_valid_target_host(host_)) return Action::RejectTarget;
        return Action::Connect;
    case Step::Done:
        break;
    }
    return Action::Close;
}

std::string format_ipv6(const uint8_t a[16]) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t((a[2 * i] << 8) | a[2 * i + 1]);
    // IPv4-mapped addresses keep their dotted tail (::ffff:192.0.2.1).
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
        return buf;
    }
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs. For 2001:db8:0:0:1:0:0:1 the
        // runs at groups 2 and 5 both have length 2, so the result is 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own increment supplies the last step past the run.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

}  // namespace corvane::client
