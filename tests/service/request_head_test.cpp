// Framing checks of a request head, as a table of heads and what each must give.
#include <gtest/gtest.h>

#include "service/request_head.h"

using namespace corvane::service;

// Feeds growing prefixes, as a socket would deliver them. The head is 27 bytes including its blank
// line, so cuts 0 to 26 find no end and later cuts report 27, however much of the body has
// arrived.
TEST(RequestHead, EndIsFoundOnlyOnceTheBlankLineIsThere) {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY";
    for (size_t cut = 0; cut < head.size(); ++cut) {
        auto end = request_head_end(std::string_view(head).substr(0, cut));
        if (cut < head.size() - 4) EXPECT_FALSE(end) << cut;
        else EXPECT_EQ(end, head.size() - 4) << cut;
    }
    // Bare LF line ends work too: 15 + 8 + 1 = 24, the offset just past the blank line.
    EXPECT_EQ(request_head_end("GET / HTTP/1.1\nHost: x\n\nrest"), 24u);
}

// Two parties that read a head differently can disagree on where the next request begins, so
// doubtful framing is refused and not interpreted. That covers a repeated Content-Length even with
// equal values, and Transfer-Encoding. The huge length has twenty nines and does not fit in 64
// bits.
TEST(RequestHead, AmbiguousFramingIsRefused) {
    struct Case {
        const char* name;
        // A std::string because two rows contain a NUL; they pass an explicit byte count (12 and
        // 19), without which the text would end at the NUL.
        std::string head;
        bool ok;
        size_t length;
    };
    const std::string line = "GET /v1/pops HTTP/1.1\r\n";
    const Case cases[] = {
        {"plain", line + "Host: x\r\n\r\n", true, 0},
        {"length", line + "Content-Length: 53\r\n\r\n", true, 53},
        {"length with spaces", line + "content-length:  7 \r\n\r\n", true, 7},
        {"LF only", "GET / HTTP/1.1\nHost: x\n\n", true, 0},
        {"duplicate length, same value", line + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", false, 0},
        {"conflicting lengths", line + "Content-Length: 0\r\ncontent-length: 53\r\n\r\n", false, 0},
        {"length list", line + "Content-Length: 5, 5\r\n\r\n", false, 0},
        {"signed length", line + "Content-Length: +5\r\n\r\n", false, 0},
        {"empty length", line + "Content-Length:\r\n\r\n", false, 0},
        {"huge length", line + "Content-Length: 99999999999999999999\r\n\r\n", false, 0},
        {"chunked", line + "Transfer-Encoding: chunked\r\n\r\n", false, 0},
        {"no colon", line + "Host x\r\n\r\n", false, 0},
        {"folded", line + "X-A: 1\r\n 2\r\n\r\n", false, 0},
        {"folded with tab", line + "X-A: 1\r\n\t2\r\n\r\n", false, 0},
        {"space before colon", line + "Content-Length : 5\r\n\r\n", false, 0},
        {"empty name", line + ": v\r\n\r\n", false, 0},
        {"NUL in value", line + std::string("X-A: a\0b\r\n\r\n", 12), false, 0},
        {"NUL in request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), false, 0},
        {"bare CR", line + "X-A: a\rb\r\n\r\n", false, 0},
    };
    for (const auto& c : cases) {
        auto r = check_request_head(c.head);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (r && c.ok) {
            // The length is compared only for heads that should pass; in refused rows it is a
            // filler.
            EXPECT_EQ(r->content_length, c.length) << c.name;
        } else if (!r) {
            EXPECT_FALSE(r.error().message.empty()) << c.name;
        }
    }
}
