/*
 * Turns one raw DNS query into one raw reply. The name is read label by label and offered to the
 * blocker first; only a class IN, type A query then draws an address from the table, so a refused
 * name or another type uses none up. Replies carry the query's id and its first question, without
 * any further records the query held.
 */
#include "client/fakeip/dns_query.h"

#include <string>

#include "core/utf8.h"

namespace corvane::client {

namespace {
constexpr size_t kHeaderLen = 12;
constexpr uint16_t kFlagsOk = 0x8180;
constexpr uint16_t kFlagsNameError = 0x8183;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

// Copies the two id bytes unchecked, so the caller must have tested the query's length first. The
// question count is 1 whatever the query said, because one question is echoed.
void put_header(Bytes& out, ByteView query, uint16_t flags, uint16_t answers) {
    out.insert(out.end(), query.begin(), query.begin() + 2);
    put_u16(out, flags);
    put_u16(out, 1);
    put_u16(out, answers);
    put_u16(out, 0);
    put_u16(out, 0);
}
}  // namespace

std::optional<Bytes> handle_dns_query(ByteView q, FakeIpTable& table, FlightBlocker& blocker) {
    if (q.size() <= kHeaderLen || get_u16(q.data() + 4) == 0) return std::nullopt;
    std::string name;
    size_t pos = kHeaderLen;
    while (true) {
        if (pos >= q.size()) return std::nullopt;
        uint8_t len = q[pos++];
        if (len == 0) break;
        // Compression pointers start at 0xc0, so the limit of 64 turns them away too. The second
        // test keeps the label inside the datagram.
        if (len >= 64 || pos + len > q.size()) return std::nullopt;
        ByteView label(q.data() + pos, len);
        std::string text(label.begin(), label.end());
        if (utf8_lossy(label) != text) return std::nullopt;  // not valid UTF-8
        if (!name.empty()) name.push_back('.');
        name.append(label.begin(), label.end());
        pos += len;
    }
    if (q.size() - pos < 4) return std::nullopt;
    uint16_t type = get_u16(q.data() + pos);
    uint16_t cls = get_u16(q.data() + pos + 2);
    // Name, type and class exactly as sent. For "a.b" the name takes 5 bytes, pos is 17, and the
    // question is 17 + 4 - 12 = 9 bytes.
    ByteView question(q.data() + kHeaderLen, pos + 4 - kHeaderLen);

    Bytes out;
    // The 16 is the size of the one answer record: 2 + 2 + 2 + 4 + 2 + 4.
    out.reserve(kHeaderLen + question.size() + 16);
    if (blocker.should_block(name)) {
        put_header(out, q, kFlagsNameError, 0);
        out.insert(out.end(), question.begin(), question.end());
        return out;
    }
    if (type != kTypeA || cls != kClassIn) {
        put_header(out, q, kFlagsOk, 0);
        out.insert(out.end(), question.begin(), question.end());
        return out;
    }
    Ipv4 addr = table.allocate(name);
    put_header(out, q, kFlagsOk, 1);
    out.insert(out.end(), question.begin(), question.end());
    // A compression pointer to offset 12, where the echoed name starts; it holds only while the
    // question directly follows the header.
    out.push_back(0xc0);
    out.push_back(0x0c);
    put_u16(out, kTypeA);
    put_u16(out, kClassIn);
    put_u32(out, kFakeIpTtlSeconds);
    put_u16(out, 4);
    out.insert(out.end(), addr.begin(), addr.end());
    return out;
}

}  // namespace corvane::client
