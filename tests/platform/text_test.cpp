#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::text {
namespace {

using namespace std::string_literals;

// The writers append; these give what they write onto an empty text.
std::string hexIntOf(std::int64_t v) {
    std::string out;
    appendHexInt(out, v);
    return out;
}

std::string encodedPath(std::string_view path) {
    std::string out;
    appendPercentEncodedPath(out, path);
    return out;
}

TEST(text, asciiFoldTouchesLettersOnly) {
    struct { std::string a, b; bool want; } cases[] = {
        {"Content-Length", "content-LENGTH", true}, {"", "", true}, {"chunked", "chunke", false},
        {"[", "{", false},   // 0x5B and 0x7B differ by the case bit but are no letters
        {"@", "`", false}, {"\xc3\x89", "\xc3\xa9", false},   // É and é: Unicode folding's business
        {"\xe2\x84\xaa", "k", false},                          // the Kelvin sign is not ASCII
        {"a\0b"s, "A\0B"s, true}, {"a\0b"s, "a\0c"s, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.a + " / " + tc.b);
        EXPECT_EQ(equalASCIIFold(tc.a, tc.b), tc.want);
        EXPECT_EQ(equalASCIIFold(tc.b, tc.a), tc.want);
    }
}

TEST(text, trimmingTakesSpacesAndTabsOnly) {
    struct { std::string in, want; } cases[] = {
        {" \t a b \t ", "a b"}, {"", ""}, {" \t", ""}, {"\r\nx\n", "\r\nx\n"}, {"\xc2\xa0x", "\xc2\xa0x"}, {"a\0 "s, "a\0"s},
    };
    for (const auto& tc : cases) EXPECT_EQ(trimOWS(tc.in), tc.want) << tc.in;
}

TEST(text, hexDigitsAndNumbers) {
    for (int c = 0; c < 256; c++) {
        int want = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        EXPECT_EQ(hexValue(char(c)), want) << c;
    }
    EXPECT_EQ(hexLower("\x00\x0f\xab\xff"s), "000fabff");
    EXPECT_EQ(hexLower(""), "");
    struct { std::int64_t v; std::string_view want; } ints[] = {
        {0, "0"}, {16, "10"}, {1000000000, "3b9aca00"}, {-255, "-ff"},
        {INT64_MIN, "-8000000000000000"}, {INT64_MAX, "7fffffffffffffff"},
    };
    for (const auto& tc : ints) EXPECT_EQ(hexIntOf(tc.v), tc.want) << tc.v;
}

TEST(text, percentDecoding) {
    struct { std::string in; bool plus; std::string want; bool bad; } cases[] = {
        {"caf%C3%A9%20x", false, "caf\xc3\xa9 x", false}, {"%c3%a9%C3%A9%c3%A9", false, "\xc3\xa9\xc3\xa9\xc3\xa9", false},
        {"a%00b", false, "a\0b"s, false},   // a NUL is decoded; callers that refuse it check
        {"%ff%80", false, "\xff\x80", false},   // bytes that are no UTF-8 come through as they are
        {"\xc3\xa9%2F", false, "\xc3\xa9/", false}, {"a+b", false, "a+b", false}, {"a+b%2B", true, "a b+", false},
        {"%", false, "", true}, {"%4", false, "", true}, {"ab%4", false, "", true}, {"%zz", false, "", true},
        {"%4g", false, "", true}, {"%g4", false, "", true}, {"% 41", false, "", true}, {"%%41", false, "", true},
        {"", false, "", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto [got, err] = percentDecode(tc.in, tc.plus);
        EXPECT_EQ(err.is(errInvalid), tc.bad);
        if (!tc.bad) { EXPECT_EQ(got, tc.want); }
    }
}

TEST(text, percentEncodingRoundTrips) {
    EXPECT_EQ(encodedPath("/a b/\xc3\xbc?#%"), "/a%20b/%C3%BC%3F%23%25");
    EXPECT_EQ(encodedPath("/A-z_0.9~/"), "/A-z_0.9~/");
    EXPECT_EQ(encodedPath("a\0b+"s), "a%00b%2B");
    std::string every;
    for (int c = 0; c < 256; c++) every += char(c);
    auto encoded = encodedPath(every);
    EXPECT_EQ(encoded.find_first_not_of("%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~/"),
              std::string::npos);
    EXPECT_EQ(percentDecode(encoded, false).value, every);
}

TEST(text, quotedNamesShowEveryByte) {
    struct { std::string name, want; } cases[] = {
        {"Evening \"News\" \\ caf\xc3\xa9\t\x01\xff", "\"Evening \\\"News\\\" \\\\ caf\xc3\xa9\\t\\x01\\xff\""},
        {"a\0b\x7f"s, "\"a\\x00b\\x7f\""},
        {"\xc3", "\"\\xc3\""},   // a sequence cut short
        // Spaces other than U+0020, format characters, private use and unassigned code
        // points are escaped too; every letter, mark, symbol or emoji stays.
        {"News\u00a0Desk\u200b\u202e", "\"News\\u00a0Desk\\u200b\\u202e\""},
        {"\u00ad\u0085\u3000\ue000\u0378", "\"\\u00ad\\u0085\\u3000\\ue000\\u0378\""},
        {"\U000f0000 \U0001f600 e\u0301", "\"\\U000f0000 \U0001f600 e\u0301\""},
        {"", "\"\""},
    };
    for (const auto& tc : cases) EXPECT_EQ(quoteName(tc.name), tc.want) << tc.want;
}

}  // namespace
}  // namespace tolvo::text
