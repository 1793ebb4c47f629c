#pragma once
// Unicode text operations on UTF-8, from the Unicode Character Database tables that
// tools/gen_unicode.js writes into unicode_tables.cpp (tables::ucdVersion names the version).

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::unicode {

// validUTF8 is true when s is well-formed UTF-8 (no surrogates, no overlongs).
bool validUTF8(std::string_view s);

// decoded is one code point read from UTF-8; an invalid sequence reads as U+FFFD of length 1.
struct decoded {
    char32_t cp;
    std::size_t len;
};
// decode reads the code point at byte pos; at or past the end it gives U+FFFD of length 0.
decoded decode(std::string_view s, std::size_t pos);
// appendUTF8 writes cp as UTF-8; a surrogate or a value past U+10FFFF is written as U+FFFD.
void appendUTF8(std::string& out, char32_t cp);

// Simple (one-to-one) case mappings of UnicodeData.txt.
char32_t simpleLower(char32_t cp);
char32_t simpleUpper(char32_t cp);
// simpleFold is the C + S mapping of CaseFolding.txt.
char32_t simpleFold(char32_t cp);

// toLower maps every code point with the simple lower-case mapping; invalid bytes
// become U+FFFD.
std::string toLower(std::string_view s);

// equalFold compares under simple case folding. An invalid byte equals only the same
// invalid byte.
bool equalFold(std::string_view a, std::string_view b);

// trimSpace removes leading and trailing White_Space code points.
std::string_view trimSpace(std::string_view s);
bool isSpace(char32_t cp);
// isPrint is true for letters, marks, numbers, punctuation, symbols and U+0020: the code
// points a quoted text may show as they are.
bool isPrint(char32_t cp);

// countCodePoints counts code points; each invalid byte counts as one.
std::size_t countCodePoints(std::string_view s);

// nfc returns the canonical composition (NFC) of s; invalid bytes become U+FFFD.
std::string nfc(std::string_view s);
// nfcFull returns the same as nfc without the quick check and its shortcuts: slower, it is
// the yardstick that tests hold nfc to.
std::string nfcFull(std::string_view s);

}  // namespace tolvo::unicode
