#include "platform/unicode.h"

#include "platform/unicode_tables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tolvo::unicode {
namespace {

namespace t = tables;

constexpr char32_t replacement = 0xFFFD;
constexpr char32_t maxCodePoint = 0x10FFFF;

// Hangul syllables are composed arithmetically (The Unicode Standard, section 3.12).
constexpr char32_t sBase = 0xAC00;
constexpr char32_t lBase = 0x1100;
constexpr char32_t vBase = 0x1161;
constexpr char32_t tBase = 0x11A7;
constexpr char32_t lCount = 19;
constexpr char32_t vCount = 21;
constexpr char32_t tCount = 28;
constexpr char32_t nCount = vCount * tCount;
constexpr char32_t sCount = lCount * nCount;

const t::charInfo& info(char32_t cp) {
    if (cp > maxCodePoint) return t::infos[0];
    constexpr char32_t mask = (char32_t{1} << t::infoShift) - 1;
    return t::infos[t::infoIndex[(char32_t{t::infoBlocks[cp >> t::infoShift]} << t::infoShift) | (cp & mask)]];
}

// decomposition returns the full canonical decomposition of cp, or null when it has none;
// the first element is the length.
const char32_t* decomposition(char32_t cp) {
    if (cp > maxCodePoint) return nullptr;
    constexpr char32_t mask = (char32_t{1} << t::decompShift) - 1;
    auto at = t::decompIndex[(char32_t{t::decompBlocks[cp >> t::decompShift]} << t::decompShift) | (cp & mask)];
    return at == 0 ? nullptr : &t::decompData[at];
}

bool invalid(decoded d) {
    return d.len == 1 && d.cp == replacement;
}

bool continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

unsigned char byteAt(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool asciiSpace(unsigned char b) {
    return b == ' ' || (b >= '\t' && b <= '\r');
}

// lastDecoded reads the code point that ends at end, as a forward decode would read it:
// a valid sequence starts at a lead byte, which forward decoding always lands on.
decoded lastDecoded(std::string_view s, std::size_t begin, std::size_t end) {
    if (byteAt(s, end - 1) < 0x80) return {byteAt(s, end - 1), 1};
    auto upToEnd = s.substr(0, end);
    for (std::size_t k = 2; k <= 4 && end - begin >= k; ++k) {
        auto d = decode(upToEnd, end - k);
        if (d.len == k) return d;
    }
    return {replacement, 1};
}

// asciiEnd returns the end of the run of ASCII bytes that starts at i, eight at a time.
std::size_t asciiEnd(std::string_view s, std::size_t i) {
    constexpr std::uint64_t highBits = 0x8080808080808080u;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & highBits) != 0) break;
    }
    while (i < s.size() && byteAt(s, i) < 0x80) ++i;
    return i;
}

template <class asciiMap, class cpMap>
std::string mapEach(std::string_view s, asciiMap mapASCII, cpMap mapCodePoint) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = asciiEnd(s, i);
        if (j > i) {
            std::size_t from = out.size();
            out.resize(from + (j - i));
            char* to = out.data() + from;
            const char* in = s.data() + i;
            for (std::size_t k = 0; k < j - i; ++k) to[k] = mapASCII(in[k]);
            i = j;
            continue;
        }
        auto d = decode(s, i);
        appendUTF8(out, mapCodePoint(d.cp));
        i += d.len;
    }
    return out;
}

bool isHangulSyllable(char32_t cp) {
    return cp >= sBase && cp < sBase + sCount;
}

void decomposeInto(std::u32string& buf, char32_t cp) {
    if (isHangulSyllable(cp)) {
        char32_t index = cp - sBase;
        buf.push_back(lBase + index / nCount);
        buf.push_back(vBase + (index % nCount) / tCount);
        if (index % tCount != 0) buf.push_back(tBase + index % tCount);
        return;
    }
    if (const char32_t* d = decomposition(cp)) {
        buf.append(d + 1, d + 1 + d[0]);
        return;
    }
    buf.push_back(cp);
}

// canonicalOrder sorts every run of non-starters by combining class, keeping equal classes
// in their order (UAX #15, canonical ordering algorithm).
void canonicalOrder(std::u32string& buf) {
    auto byClass = [](char32_t a, char32_t b) { return info(a).ccc < info(b).ccc; };
    std::size_t i = 0;
    while (i < buf.size()) {
        if (info(buf[i]).ccc == 0) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < buf.size() && info(buf[j]).ccc != 0) ++j;
        // A long run of marks must not cost quadratic time.
        if (j - i > 1) std::stable_sort(buf.begin() + static_cast<std::ptrdiff_t>(i),
                                        buf.begin() + static_cast<std::ptrdiff_t>(j), byClass);
        i = j;
    }
}

char32_t composePair(char32_t first, char32_t second) {
    if (first >= lBase && first < lBase + lCount && second >= vBase && second < vBase + vCount)
        return sBase + ((first - lBase) * vCount + (second - vBase)) * tCount;
    if (isHangulSyllable(first) && (first - sBase) % tCount == 0 && second > tBase && second < tBase + tCount)
        return first + (second - tBase);
    const t::compositionPair* end = t::compositions + t::compositionCount;
    const t::compositionPair* it = std::lower_bound(
        t::compositions, end, t::compositionPair{first, second, 0}, [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second < b.second;
        });
    return it != end && it->first == first && it->second == second ? it->composite : 0;
}

// compose applies the canonical composition algorithm of UAX #15 in place. After
// canonical ordering, the last non-starter kept after the starter has the highest class
// among those in between, so it alone decides whether a mark is blocked.
void compose(std::u32string& buf) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t starter = none;
    std::uint8_t lastClass = 0;
    std::size_t w = 0;
    for (std::size_t r = 0; r < buf.size(); ++r) {
        char32_t c = buf[r];
        const auto& ci = info(c);
        // Only NFC_Quick_Check=Maybe code points are second in a primary composite.
        if (starter != none && (ci.flags & t::flagQcMaybe) != 0) {
            bool adjacent = w == starter + 1;
            if (adjacent || (lastClass != 0 && lastClass < ci.ccc)) {
                if (char32_t composite = composePair(buf[starter], c)) {
                    buf[starter] = composite;
                    continue;
                }
            }
        }
        if (ci.ccc == 0) {
            starter = w;
            lastClass = 0;
        } else {
            lastClass = ci.ccc;
        }
        buf[w++] = c;
    }
    buf.resize(w);
}

// nextBoundary returns the first boundary at or after i, or the end. An invalid byte is one:
// it becomes U+FFFD, a starter that composes with nothing.
std::size_t nextBoundary(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        if (byteAt(s, i) < 0x80) return i;
        auto d = decode(s, i);
        if (invalid(d) || (info(d.cp).flags & t::flagBoundary) != 0) return i;
        i += d.len;
    }
    return i;
}

void appendNFC(std::string& out, std::string_view s) {
    std::u32string buf;
    buf.reserve(s.size() + s.size() / 2);
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode(s, i);
        decomposeInto(buf, d.cp);
        i += d.len;
    }
    canonicalOrder(buf);
    compose(buf);
    for (char32_t cp : buf) appendUTF8(out, cp);
}

}  // namespace

bool validUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (byteAt(s, i) < 0x80) {
            ++i;
            continue;
        }
        auto d = decode(s, i);
        if (invalid(d)) return false;
        i += d.len;
    }
    return true;
}

decoded decode(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return {replacement, 0};
    const decoded bad{replacement, 1};
    unsigned char b0 = byteAt(s, pos);
    if (b0 < 0x80) return {b0, 1};
    std::size_t left = s.size() - pos;
    if (b0 < 0xC2) return bad;   // a continuation byte, or the lead of an overlong pair
    if (b0 < 0xE0) {
        if (left < 2 || !continuation(byteAt(s, pos + 1))) return bad;
        return {(char32_t{b0 & 0x1Fu} << 6) | (byteAt(s, pos + 1) & 0x3Fu), 2};
    }
    // The second byte's range excludes overlongs (E0, F0), surrogates (ED) and values
    // past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (b0 < 0xF0) {
        if (left < 3) return bad;
        unsigned char b1 = byteAt(s, pos + 1), b2 = byteAt(s, pos + 2);
        if (b1 < lo || b1 > hi || !continuation(b2)) return bad;
        return {(char32_t{b0 & 0x0Fu} << 12) | (char32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu), 3};
    }
    if (b0 < 0xF5) {
        if (left < 4) return bad;
        unsigned char b1 = byteAt(s, pos + 1), b2 = byteAt(s, pos + 2), b3 = byteAt(s, pos + 3);
        if (b1 < lo || b1 > hi || !continuation(b2) || !continuation(b3)) return bad;
        return {(char32_t{b0 & 0x07u} << 18) | (char32_t{b1 & 0x3Fu} << 12) | (char32_t{b2 & 0x3Fu} << 6) |
                    (b3 & 0x3Fu),
                4};
    }
    return bad;
}

void appendUTF8(std::string& out, char32_t cp) {
    if (cp > maxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char32_t simpleLower(char32_t cp) {
    return cp + static_cast<char32_t>(info(cp).lower);
}

char32_t simpleUpper(char32_t cp) {
    return cp + static_cast<char32_t>(info(cp).upper);
}

char32_t simpleFold(char32_t cp) {
    return cp + static_cast<char32_t>(info(cp).fold);
}

// Lambdas rather than function pointers, so the byte loop inlines the mapping.
std::string toLower(std::string_view s) {
    return mapEach(
        s, [](char c) { return asciiLower(c); }, [](char32_t cp) { return simpleLower(cp); });
}

bool equalFold(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned char x = byteAt(a, i), y = byteAt(b, j);
        if (x < 0x80 && y < 0x80) {
            if (asciiLower(static_cast<char>(x)) != asciiLower(static_cast<char>(y))) return false;
            ++i;
            ++j;
            continue;
        }
        auto da = decode(a, i), db = decode(b, j);
        // Bytes that are not text match only themselves, never U+FFFD or another byte.
        if (invalid(da) || invalid(db)) {
            if (!invalid(da) || !invalid(db) || x != y) return false;
        } else if (da.cp != db.cp && simpleFold(da.cp) != simpleFold(db.cp)) {
            return false;
        }
        i += da.len;
        j += db.len;
    }
    return i == a.size() && j == b.size();
}

bool isSpace(char32_t cp) {
    if (cp < 0x80) return asciiSpace(static_cast<unsigned char>(cp));
    return (info(cp).flags & t::flagSpace) != 0;
}

bool isPrint(char32_t cp) {
    if (cp > maxCodePoint) return false;
    return (info(cp).flags & t::flagPrint) != 0;
}

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        auto d = decode(s, begin);
        if (invalid(d) || !isSpace(d.cp)) break;
        begin += d.len;
    }
    while (end > begin) {
        auto d = lastDecoded(s, begin, end);
        if (invalid(d) || !isSpace(d.cp)) break;
        end -= d.len;
    }
    return s.substr(begin, end - begin);
}

std::size_t countCodePoints(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        if (byteAt(s, i) < 0x80) {
            ++i;
            continue;
        }
        i += decode(s, i).len;
    }
    return count;
}

std::string nfc(std::string_view s) {
    // UAX #15 quick check: text that passes is already NFC and is copied as it is. Only a
    // stretch from the last boundary before a failure to the next boundary after it goes
    // through the full algorithm; NFC of the whole is NFC of such stretches joined.
    std::size_t i = asciiEnd(s, 0);
    if (i == s.size()) return std::string(s);
    std::string out;
    std::size_t copied = 0;   // s before copied is already in out
    std::size_t boundary = i == 0 ? 0 : i - 1;
    std::uint8_t lastClass = 0;
    while (i < s.size()) {
        if (byteAt(s, i) < 0x80) {
            boundary = i;
            lastClass = 0;
            ++i;
            continue;
        }
        auto d = decode(s, i);
        if (!invalid(d)) {
            const auto& ci = info(d.cp);
            bool yes = (ci.flags & (t::flagQcNo | t::flagQcMaybe)) == 0 && (ci.ccc == 0 || lastClass <= ci.ccc);
            if (yes) {
                if ((ci.flags & t::flagBoundary) != 0) boundary = i;
                lastClass = ci.ccc;
                i += d.len;
                continue;
            }
        }
        std::size_t end = nextBoundary(s, i + d.len);
        if (copied == 0) out.reserve(s.size() + s.size() / 4);
        out.append(s.substr(copied, boundary - copied));
        appendNFC(out, s.substr(boundary, end - boundary));
        copied = boundary = i = end;
        lastClass = 0;
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

std::string nfcFull(std::string_view s) {
    std::string out;
    appendNFC(out, s);
    return out;
}

}  // namespace tolvo::unicode
