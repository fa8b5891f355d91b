/*
 * Checks the UTF-8 and Unicode whitespace helpers from core/utf8.h against exact expected results.
 * The lossy conversion is tested twice: a table fixes how many replacement characters each kind of
 * broken input gives, and a sweep then shows that converting its output again changes nothing. The
 * whitespace tests go from single code points to whole strings that are split or trimmed. They
 * share no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"

namespace corvane {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A sequence that starts well but is cut off gives one R, while bytes that cannot start or
// continue a character give one each. So E2 82 at the end becomes a single R, but E0 80 AF becomes
// three, because 80 may not follow E0 and neither 80 nor AF can stand alone.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        const char* name;
        // The input ending in "A" is written as two literals because a hex escape takes in every
        // hex digit that follows, and A is one.
        std::string in;
        std::string out;
    } cases[] = {
        {"empty", "", ""},
        {"ascii", "GET / HTTP/1.1", "GET / HTTP/1.1"},
        {"valid 2/3/4-byte", "\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"highest scalar and U+FFFF", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"two continuations", "\x80\xBF", R + R},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"overlong 2-byte NUL", "\xC0\x80", R + R},
        {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
        {"surrogate high", "\xED\xA0\x80", R + R + R},
        {"surrogate low", "\xED\xBF\xBF", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated 2-byte at end", "ab\xC3", "ab" + R},
        {"truncated 3-byte at end", "\xE2\x82", R},
        {"truncated 4-byte at end", "\xF0\x9F\x98", R},
        {"truncated 3-byte before ascii", "\xE2\x82" "A", R + "A"},
        {"truncated 4-byte before valid", "\xF0\x9F\xC2\xA9", R + "\xC2\xA9"},
        {"lead then lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(std::string_view(c.in)), c.out) << c.name;
}

TEST(Utf8Lossy, OutputIsAlwaysValid) {
    // Every two-byte input, with and without a valid tail: the result is a fixed point.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The fixed tail A9 is a continuation byte: it completes E2 82 to one character, but
            // is itself invalid after two ASCII letters.
            std::string s{char(a), char(b), '\xA9'};
            std::string once = utf8_lossy(std::string_view(s));
            ASSERT_EQ(utf8_lossy(std::string_view(once)), once) << a << "," << b;
        }
    }
}

TEST(UnicodeSpace, Classification) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_unicode_space(c)) << uint32_t(c);
    // Having no width does not make a character a space: U+200B, U+2060 and U+FEFF lack the
    // White_Space property.
    for (char32_t c : {U'\0', U'\u001C', U'\u001F', U'a', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', U'\uFFFD'})
        EXPECT_FALSE(is_unicode_space(c)) << uint32_t(c);
}

TEST(UnicodeSpace, Split) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string in;
        V out;
    } cases[] = {
        {"empty", "", {}},
        {"only spaces", " \t\r\n ", {}},
        {"request line", "GET http://a/ HTTP/1.1", {"GET", "http://a/", "HTTP/1.1"}},
        {"runs and edges", "  CONNECT \t\t a:1   HTTP/1.1 \r", {"CONNECT", "a:1", "HTTP/1.1"}},
        {"no-break space and ideographic space", "a\u00A0b\u3000c", {"a", "b", "c"}},
        {"NEL and line separator", "a\u0085b\u2028c", {"a", "b", "c"}},
        {"zero-width space is not a separator", "a\u200Bb c", {"a\u200Bb", "c"}},
        {"multibyte kept intact", "\u00E9t\u00E9 \u65E5\u672C", {"\u00E9t\u00E9", "\u65E5\u672C"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_unicode_whitespace(c.in), c.out) << c.name;
}

TEST(UnicodeSpace, Trim) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"\u3000\u00A0", ""},
        {"a", "a"},
        {"  relay.example:443\n", "relay.example:443"},
        {"\u00A0x y\u3000", "x y"},
        {"\u2003\u00E9\u2003", "\u00E9"},
        {"a\u00A0\u00A0b", "a\u00A0\u00A0b"},  // inner space kept
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << "[" << c.in << "]";
}

}  // namespace
}  // namespace corvane
