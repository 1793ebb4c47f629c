/*
 * Checks the text helpers against tables of inputs and wanted outputs: case folding, trimming,
 * hex, percent coding, name quoting and the reading of floating-point numbers. Inputs that hold a
 * NUL carry the s suffix, since a plain literal would end at that byte. fromChars is tested in
 * three ways: fixed rows for rounding, range and end position, round trips of random bit patterns
 * through std::to_chars, and a comparison with std::from_chars where the library has one. The
 * generators have fixed seeds, so a failing run can be repeated with the same library.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
        // The second call swaps the arguments, so that a loop bounded by the first length alone
        // would show up: "chunked" and "chunke" differ only in length.
        EXPECT_EQ(equalASCIIFold(tc.b, tc.a), tc.want);
    }
}

TEST(text, trimmingTakesSpacesAndTabsOnly) {
    // Line ends and the no-break space (C2 A0) stay, though other trimmers take them. In the last
    // row only the space goes and the NUL before it is kept, so two bytes remain.
    struct { std::string in, want; } cases[] = {
        {" \t a b \t ", "a b"}, {"", ""}, {" \t", ""}, {"\r\nx\n", "\r\nx\n"}, {"\xc2\xa0x", "\xc2\xa0x"}, {"a\0 "s, "a\0"s},
    };
    for (const auto& tc : cases) EXPECT_EQ(trimOWS(tc.in), tc.want) << tc.in;
}

TEST(text, hexDigitsAndNumbers) {
    // The counter is an int because a char could not reach 256. From 128 on, char(c) is negative
    // where char is signed, and such a byte must still give -1.
    for (int c = 0; c < 256; c++) {
        int want = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        EXPECT_EQ(hexValue(char(c)), want) << c;
    }
    EXPECT_EQ(hexLower("\x00\x0f\xab\xff"s), "000fabff");
    EXPECT_EQ(hexLower(""), "");
    // Negative numbers are written as a sign and a magnitude: -255 is "-ff", not its two's
    // complement. INT64_MIN is the edge, as its magnitude 2^63 does not fit a signed 64-bit
    // integer.
    struct { std::int64_t v; std::string_view want; } ints[] = {
        {0, "0"}, {16, "10"}, {1000000000, "3b9aca00"}, {-255, "-ff"},
        {INT64_MIN, "-8000000000000000"}, {INT64_MAX, "7fffffffffffffff"},
    };
    for (const auto& tc : ints) EXPECT_EQ(hexIntOf(tc.v), tc.want) << tc.v;
}

TEST(text, percentDecoding) {
    // With plus set, a bare '+' becomes a space while "%2B" still gives a plus, so "a+b%2B" reads
    // as "a b+". In rows marked bad, want is left empty and is not compared.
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
    // The slash stays as the path separator, a space becomes %20 and not '+', and the two bytes of
    // the umlaut are escaped one by one with uppercase digits.
    EXPECT_EQ(encodedPath("/a b/\xc3\xbc?#%"), "/a%20b/%C3%BC%3F%23%25");
    EXPECT_EQ(encodedPath("/A-z_0.9~/"), "/A-z_0.9~/");
    EXPECT_EQ(encodedPath("a\0b+"s), "a%00b%2B");
    // A string of all 256 byte values must come out in the permitted characters alone and decode
    // to the same bytes again.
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

// sameReal tells whether two numbers are the same bits; every NaN of one sign is the same.
template <class F>
bool sameReal(F a, F b) {
    // A NaN equals nothing, itself included, and its payload bits may vary, so only the sign is
    // compared.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    // Comparing the bytes tells -0.0 from 0.0, which == would call equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One input with the offset at which reading must stop, the error code and the value. An input
// that is no number stops at 0 with invalid_argument.
template <class F>
struct realCase {
    std::string_view in;
    std::ptrdiff_t end;
    std::errc ec;
    F want;   // what out holds after the call; 42 where it stays unchanged
};

template <class F>
void expectReals(const std::vector<realCase<F>>& cases) {
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        // The start value 42 tells an output left alone from one that was set to zero.
        F got = 42;
        auto [ptr, ec] = fromChars(tc.in.data(), tc.in.data() + tc.in.size(), got);
        EXPECT_EQ(ptr - tc.in.data(), tc.end);
        EXPECT_EQ(ec, tc.ec);
        EXPECT_TRUE(sameReal(got, tc.want)) << got;
    }
}

TEST(text, fromCharsReadsWhatFromCharsReads) {
    constexpr auto ok = std::errc(), range = std::errc::result_out_of_range, none = std::errc::invalid_argument;
    constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // Several rows sit just either side of a limit. 2.4703282292062328e-324 is a little over half
    // the smallest subnormal and rounds up to it; with a final 7 it is a little under and gives
    // zero with a range error. In the row with the long run of zeros, 1e-40 times 1e-300 makes
    // 1e-340, which is too small although neither part is so by itself.
    expectReals<double>({
        {"0.1", 3, ok, 0.1}, {"-0", 2, ok, -0.0}, {".5", 2, ok, 0.5}, {"5.", 2, ok, 5}, {"00012", 5, ok, 12},
        {"1.5E-3", 6, ok, 0.0015}, {"123456789012345678901234567890", 30, ok, 1.2345678901234568e29},
        {"9007199254740993", 16, ok, 9007199254740992.0},   // halfway: to the even neighbour
        {"9007199254740993.0000000000000000000001", 39, ok, 9007199254740994.0},
        {"4e-324", 6, ok, std::numeric_limits<double>::denorm_min()},
        {"2.4703282292062328e-324", 23, ok, std::numeric_limits<double>::denorm_min()},
        {"1.7976931348623158e308", 22, ok, std::numeric_limits<double>::max()},
        // Too small or too large: the signed zero or infinity, as strtod gives.
        {"2.4703282292062327e-324", 23, range, 0.0}, {"-1e-400", 7, range, -0.0},
        {"1.7976931348623159e308", 22, range, inf}, {"-1e309", 6, range, -inf},
        {"0.0000000000000000000000000000000000000001e-300", 47, range, 0.0},
        // Where the number ends.
        {"0x1p3", 1, ok, 0}, {"1e", 1, ok, 1}, {"1e+", 1, ok, 1}, {"1e+5x", 4, ok, 1e5}, {"2.5.1", 3, ok, 2.5},
        {"inf", 3, ok, inf}, {"-Infinity", 9, ok, -inf}, {"infinit", 3, ok, inf}, {"INFx", 3, ok, inf},
        {"nan", 3, ok, nan}, {"-nan", 4, ok, -nan}, {"NaN(a_9)x", 8, ok, nan}, {"nan(", 3, ok, nan},
        {"nan(a-b)", 3, ok, nan},
        {"", 0, none, 42}, {".", 0, none, 42}, {"-", 0, none, 42}, {"+1", 0, none, 42}, {" 1", 0, none, 42},
        {"e5", 0, none, 42}, {"-.e1", 0, none, 42}, {"in", 0, none, 42},
    });
    constexpr float finf = std::numeric_limits<float>::infinity();
    // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one. -7e-46 is just
    // under half the smallest subnormal float, so it becomes -0.0.
    expectReals<float>({
        {"0.1", 3, ok, 0.1f}, {"1.5E-3", 6, ok, 0.0015f}, {"16777217", 8, ok, 16777216.0f},
        {"3.4028235e38", 12, ok, std::numeric_limits<float>::max()},
        {"1e-45", 5, ok, std::numeric_limits<float>::denorm_min()},
        {"3.4028236e38", 12, range, finf}, {"-7e-46", 6, range, -0.0f}, {"1e309", 5, range, finf},
    });
}

// Every finite value reads back from its shortest form and from a longer one.
template <class F, class Bits>
void expectRoundTrips(std::mt19937_64& rng) {
    for (int i = 0; i < 50000; ++i) {
        // Random bits, unlike random numbers from a range, reach all exponents and the subnormals.
        // For float the cast keeps the low 32 bits. Infinities and NaNs are skipped.
        auto v = std::bit_cast<F>(Bits(rng()));
        if (!std::isfinite(v)) continue;
        // -1 stands for the shortest form. 25 asks for 25 digits after the point, more than a
        // double needs, so the surplus digits must be read without disturbing the rounding.
        for (int precision : {-1, 25}) {
            char buf[64];
            auto end = precision < 0 ? std::to_chars(buf, buf + sizeof buf, v).ptr
                                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision).ptr;
            F got = 0;
            auto [ptr, ec] = fromChars(buf, end, got);
            ASSERT_EQ(ec, std::errc()) << std::string(buf, end);
            ASSERT_EQ(ptr, end);
            ASSERT_TRUE(sameReal(got, v)) << std::string(buf, end);
        }
    }
}

TEST(text, fromCharsRoundTripsEveryValue) {
    std::mt19937_64 rng(18);
    expectRoundTrips<double, std::uint64_t>(rng);
    expectRoundTrips<float, std::uint32_t>(rng);
}

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
// Where the standard library has from_chars for floating point, random decimals of up to
// 40 digits, exponents near both ends included, read alike (libstdc++).
template <class F>
void expectAsStandard(std::mt19937_64& rng, int maxExponent) {
    std::uniform_int_distribution<int> digits(1, 40), digit(0, 9), exponent(-maxExponent, maxExponent);
    for (int i = 0; i < 100000; ++i) {
        std::string s = rng() % 2 ? "-" : "";
        // point runs from 0 to n. With n = 5, a point of 0 gives ".ddddd", and a point of 5 is
        // never reached in the loop, so the number has none.
        int n = digits(rng), point = int(rng() % std::uint64_t(n + 1));
        for (int d = 0; d < n; ++d) {
            if (d == point) s += '.';
            s += char('0' + digit(rng));
        }
        s += 'e' + std::to_string(exponent(rng));
        F want = 42, got = 42;
        auto theirs = std::from_chars(s.data(), s.data() + s.size(), want);
        auto ours = fromChars(s.data(), s.data() + s.size(), got);
        ASSERT_EQ(ours.ptr, theirs.ptr) << s;
        ASSERT_EQ(ours.ec, theirs.ec) << s;
        // Values are compared only on success: out of range, the standard leaves want at 42, while
        // fromChars stores a signed zero or infinity.
        if (theirs.ec == std::errc()) {
            ASSERT_TRUE(sameReal(got, want)) << s;
        }
    }
}

TEST(text, fromCharsAgreesWithTheStandardLibrary) {
    std::mt19937_64 rng(18);
    // Both limits lie beyond the type's own range, about 1e308 for double and 3e38 for float, so
    // overflow and underflow come up as well.
    expectAsStandard<double>(rng, 340);
    expectAsStandard<float>(rng, 50);
}
#endif

}  // namespace
}  // namespace tolvo::text
