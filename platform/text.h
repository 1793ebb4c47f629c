#pragma once
// Small byte-level text rules that several layers share: ASCII letter case, hex digits,
// decimal numbers, percent coding (RFC 3986 section 2.1) and quoting a name for a
// message. None of them knows Unicode; case folding of text is unicode::equalFold, not
// equalASCIIFold.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::text {

// lowerASCII maps "A" to "Z" to lower case and leaves every other byte as it is.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// isDigit tells whether c is one of the ASCII digits "0" to "9".
constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }

// equalASCIIFold compares two texts ignoring the case of ASCII letters only; every
// other byte, a non-ASCII one included, equals only itself.
bool equalASCIIFold(std::string_view a, std::string_view b);

// trimOWS removes the spaces and tabs that may surround a header value or a list item
// (RFC 9110 section 5.6.3).
std::string_view trimOWS(std::string_view s);

// hexValue is the value of a hex digit in either letter case, -1 for any other byte.
int hexValue(char c);

constexpr std::string_view hexDigitsLower = "0123456789abcdef";
constexpr std::string_view hexDigitsUpper = "0123456789ABCDEF";

// hexLower writes each byte as two lowercase hex digits.
std::string hexLower(std::string_view bytes);

// appendHexInt writes v onto out in lowercase hex without leading zeros: "0" for zero,
// a leading "-" for a negative number.
void appendHexInt(std::string& out, std::int64_t v);

// fromChars reads a number as std::from_chars does for floating point in its general
// format, which libc++ lacks: an optional "-", then digits with an optional "." and an
// optional exponent, or "inf", "infinity" or "nan" in any letter case ("nan" may carry a
// parenthesised payload of letters, digits and "_"); no "+", no leading space, no hex.
// The value is the nearest one, whatever the process's locale. ptr is past the last byte
// that belongs to the number. A number that rounds to zero or to infinity is
// result_out_of_range and, unlike from_chars, sets out to that zero or infinity with the
// number's sign; no number at all is invalid_argument and leaves out unchanged.
std::from_chars_result fromChars(const char* first, const char* last, double& out);
std::from_chars_result fromChars(const char* first, const char* last, float& out);

// percentDecode decodes every "%" and two hex digits of either case into its byte, a
// NUL byte included, and with plusIsSpace a "+" into a space. A "%" not followed by two
// hex digits is the invalid-argument error.
result<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// appendPercentEncodedPath writes a path for a URL onto out: letters, digits, "-", ".",
// "_", "~" and "/" stay, every other byte becomes "%" and two uppercase hex digits.
void appendPercentEncodedPath(std::string& out, std::string_view path);

// quoteName writes a name in double quotes for a message: quotes and backslashes
// escaped with a backslash, control characters as C escapes or "\x" and two hex digits,
// a byte that is not UTF-8 as "\x" and its two hex digits, and code points that would
// not show (spaces other than U+0020, format characters, private use, unassigned) as
// "\u" and four or "\U" and eight hex digits.
std::string quoteName(std::string_view name);

}  // namespace tolvo::text
