#include "platform/text.h"

#include <locale.h>
#include <stdlib.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/unicode.h"

namespace tolvo::text {

bool equalASCIIFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    return true;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexLower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hexDigitsLower[c >> 4];
        out += hexDigitsLower[c & 15];
    }
    return out;
}

void appendHexInt(std::string& out, std::int64_t v) {
    std::uint64_t u = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    char buf[17];   // a sign and 16 digits
    char* p = buf + sizeof buf;
    do {
        *--p = hexDigitsLower[u & 15];
        u >>= 4;
    } while (u);
    if (v < 0) *--p = '-';
    out.append(p, std::size_t(buf + sizeof buf - p));
}

namespace {

// startsWithFold tells whether [p, last) begins with word, in either letter case.
bool startsWithFold(const char* p, const char* last, std::string_view word) {
    return std::size_t(last - p) >= word.size() && equalASCIIFold(std::string_view(p, word.size()), word);
}

// decimalEnd is the end of the longest decimal number at p (no sign), or p if none is there.
const char* decimalEnd(const char* p, const char* last, bool& nonZero) {
    const char* q = p;
    bool digits = false;
    auto run = [&] {
        for (; q < last && isDigit(*q); ++q) {
            digits = true;
            nonZero = nonZero || *q != '0';
        }
    };
    run();
    if (q < last && *q == '.') {
        ++q;
        run();
    }
    if (!digits) return p;
    if (q < last && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        if (e < last && (*e == '+' || *e == '-')) ++e;
        if (e < last && isDigit(*e)) {
            while (e < last && isDigit(*e)) ++e;
            q = e;   // an exponent without digits is not part of the number
        }
    }
    return q;
}

// The C locale's conversions are the exact ones: the nearest value, with "." as the point.
locale_t cLocale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

double convert(const char* text, double) { return ::strtod_l(text, nullptr, cLocale()); }
float convert(const char* text, float) { return ::strtof_l(text, nullptr, cLocale()); }

template <class F>
std::from_chars_result readReal(const char* first, const char* last, F& out) {
    const char* p = first;
    bool negative = p < last && *p == '-';
    if (negative) ++p;
    auto sign = [&](F v) { return negative ? -v : v; };
    if (startsWithFold(p, last, "inf")) {
        out = sign(std::numeric_limits<F>::infinity());
        return {p + (startsWithFold(p, last, "infinity") ? 8 : 3), std::errc()};
    }
    if (startsWithFold(p, last, "nan")) {
        p += 3;
        const char* q = p;
        auto payload = [](char c) { return isDigit(c) || c == '_' || (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'z'); };
        if (q < last && *q == '(') {
            for (++q; q < last && payload(*q);) ++q;
            if (q < last && *q == ')') p = q + 1;   // an unclosed payload is not part of the number
        }
        out = sign(std::numeric_limits<F>::quiet_NaN());
        return {p, std::errc()};
    }
    bool nonZero = false;
    const char* end = decimalEnd(p, last, nonZero);
    if (end == p) return {first, std::errc::invalid_argument};
    if (!cLocale()) return {first, std::errc::not_enough_memory};
    // strtod reads up to a NUL; the number is copied so that it stops where from_chars would.
    std::string text(first, end);
    F v = convert(text.c_str(), F());
    out = v;
    if (std::isinf(v) || (v == 0 && nonZero)) return {end, std::errc::result_out_of_range};
    return {end, std::errc()};
}

}  // namespace

std::from_chars_result fromChars(const char* first, const char* last, double& out) {
    return readReal(first, last, out);
}

std::from_chars_result fromChars(const char* first, const char* last, float& out) {
    return readReal(first, last, out);
}

result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return {{}, errInvalid};
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return {{}, errInvalid};
            out += char(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return {std::move(out), {}};
}

void appendPercentEncodedPath(std::string& out, std::string_view path) {
    for (unsigned char ch : path) {
        bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    std::string_view("-._~/").find(char(ch)) != std::string_view::npos;
        if (keep) {
            out += char(ch);
        } else {
            out += '%';
            out += hexDigitsUpper[ch >> 4];
            out += hexDigitsUpper[ch & 15];
        }
    }
}

std::string quoteName(std::string_view name) {
    std::string out = "\"";
    auto hexByte = [&](unsigned v) {
        out += "\\x";
        out += hexDigitsLower[v >> 4];
        out += hexDigitsLower[v & 15];
    };
    for (std::size_t pos = 0; pos < name.size();) {
        auto d = unicode::decode(name, pos);
        auto byte = static_cast<unsigned char>(name[pos]);
        pos += d.len;
        if (d.cp == 0xfffd && d.len == 1) {
            hexByte(byte);
            continue;
        }
        switch (d.cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
        }
        if (d.cp < 0x20 || d.cp == 0x7f) {
            hexByte(unsigned(d.cp));
        } else if (unicode::isPrint(d.cp)) {
            out.append(name.substr(pos - d.len, d.len));
        } else {
            // Other spaces, format characters (bidirectional overrides among them), private
            // use and unassigned code points would not show, or show misleadingly.
            bool wide = d.cp > 0xffff;
            out += wide ? "\\U" : "\\u";
            for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += hexDigitsLower[(d.cp >> shift) & 15];
        }
    }
    return out + "\"";
}

}  // namespace tolvo::text
