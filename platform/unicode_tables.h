#pragma once
// Lookup tables of unicode_tables.cpp, written by tools/gen_unicode.js. Only unicode.cpp,
// its tests and the generator need this layout; the constants must match the generator.

#include <cstddef>
#include <cstdint>

namespace tolvo::unicode::tables {

// ucdVersion is the Unicode version of the data the tables were generated from, followed by
// the older version of any property that only older data had: "17.0.0 (combining classes of 16.0.0)".
extern const char ucdVersion[];

// charInfo holds the per-code-point properties: the simple mappings as differences from
// the code point, the canonical combining class and the flag bits below.
struct charInfo {
    std::int32_t lower;
    std::int32_t upper;
    std::int32_t fold;
    std::uint8_t ccc;
    std::uint8_t flags;
};
inline constexpr std::uint8_t flagQcNo = 1;       // NFC_Quick_Check=No
inline constexpr std::uint8_t flagQcMaybe = 2;    // NFC_Quick_Check=Maybe: may compose with what precedes
inline constexpr std::uint8_t flagSpace = 4;      // White_Space
inline constexpr std::uint8_t flagBoundary = 8;   // NFC of the text before it is final
inline constexpr std::uint8_t flagPrint = 16;     // General_Category L, M, N, P or S, or U+0020

// The record of cp is infos[infoIndex[infoBlocks[cp >> infoShift] << infoShift | low bits]].
inline constexpr unsigned infoShift = 7;
extern const charInfo infos[];
extern const std::size_t infoCount;
extern const std::uint16_t infoBlocks[];
extern const std::uint16_t infoIndex[];

// decompIndex, found like infoIndex, gives 0 or the offset in decompData of the length and
// then the code points of the full canonical decomposition (Hangul syllables excluded).
inline constexpr unsigned decompShift = 7;
extern const std::uint16_t decompBlocks[];
extern const std::uint16_t decompIndex[];
extern const char32_t decompData[];

// compositions lists the primary composites, sorted by first and then second.
struct compositionPair {
    char32_t first;
    char32_t second;
    char32_t composite;
};
extern const compositionPair compositions[];
extern const std::size_t compositionCount;

}  // namespace tolvo::unicode::tables
