#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "platform/text.h"
#include "platform/unicode.h"

namespace tolvo::json {
namespace {

// Deeper input is refused before the recursive readers could exhaust the stack.
constexpr int maxDepth = 1000;
constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using text::isDigit;

// utf8Length is the length of the well-formed UTF-8 sequence at pos (no overlongs, no
// surrogates, nothing past U+10FFFF), or 0 when the byte there starts none.
std::size_t utf8Length(std::string_view s, std::size_t pos) {
    auto at = [&](std::size_t i) -> unsigned { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0; };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
    unsigned c = at(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// quoteChar names a byte in a syntax error the way the common codecs do: 'x'.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (named) return std::string("'") + named + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
}

void appendQuoted(std::string& out, std::string_view s) {
    constexpr auto hex = text::hexDigitsLower;
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t start = i;
        while (i < s.size()) {
            c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
            ++i;
        }
        out.append(s, start, i - start);
        if (i == s.size()) break;
        if (c >= 0x80) {
            std::size_t n = utf8Length(s, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                // JavaScript source treats these two as line ends.
                out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(s, i, n);
                i += n;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out += '"';
}

template <class F>
void appendFloat(std::string& out, F x) {
    F a = std::fabs(x);
    bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    if (ec != std::errc()) return;
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    if (!exponent) {
        out += text;
        return;
    }
    // to_chars pads the exponent to two digits; the shortest form has none of its leading zeros.
    auto e = text.find('e');
    out += text.substr(0, e + 2);
    auto digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out += digits;
}

// parseReal reads a checked number literal; false only when it is too large for F. One
// too small for F reads as a zero of its sign.
template <class F>
bool parseReal(std::string_view lit, F& out) {
    auto [end, ec] = text::fromChars(lit.data(), lit.data() + lit.size(), out);
    (void)end;
    return ec == std::errc() || out == 0;
}

bool validNumber(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') ++i;
    else if (i >= s.size() || !digits()) return false;
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// compactInto copies one valid JSON text without insignificant white space, escaping what
// the output rules escape inside strings.
void compactInto(std::string& out, std::string_view text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!inString) {
            if (isSpace(c)) continue;
            out += c;
            inString = c == '"';
            continue;
        }
        if (c == '\\') {
            out += c;
            out += text[++i];
        } else if (c == '"') {
            out += c;
            inString = false;
        } else if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
}

error invalid(std::string text) { return newError(std::move(text), errKind::invalid); }

}  // namespace

const value* value::find(std::string_view name) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

bool equalFold(std::string_view input, std::string_view field) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    std::size_t i = 0, j = 0;
    for (; i < input.size() && j < field.size(); ++j) {
        unsigned char f = lower(static_cast<unsigned char>(field[j]));
        unsigned char c = static_cast<unsigned char>(input[i]);
        if (c < 0x80) {
            if (lower(c) != f) return false;
            ++i;
        } else if (input.substr(i, 3) == "\xE2\x84\xAA") {   // KELVIN SIGN
            if (f != 'k') return false;
            i += 3;
        } else if (input.substr(i, 2) == "\xC5\xBF") {   // LATIN SMALL LETTER LONG S
            if (f != 's') return false;
            i += 2;
        } else {
            return false;
        }
    }
    return i == input.size() && j == field.size();
}

std::string quote(std::string_view s) {
    std::string out;
    appendQuoted(out, s);
    return out;
}

std::string formatNumber(double x) {
    std::string out;
    if (std::isfinite(x)) appendFloat(out, x);
    return out;
}

std::string formatTime(time t) {
    using namespace std::chrono;
    // Whole seconds and days are split off by hand: near the ends of the range a duration
    // cast to days and back would overflow the nanosecond count.
    long long count = t.time_since_epoch().count();
    long long secs = count / 1000000000LL, fraction = count % 1000000000LL;
    if (fraction < 0) fraction += 1000000000LL, secs -= 1;
    long long dayCount = secs / 86400, second = secs % 86400;
    if (second < 0) second += 86400, dayCount -= 1;
    year_month_day date{sys_days{days{dayCount}}};
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second / 3600,
                          second / 60 % 60, second % 60);
    std::string out(buf, static_cast<std::size_t>(n));
    if (fraction > 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", fraction);
        std::string_view digits(buf);
        while (digits.back() == '0') digits.remove_suffix(1);
        out += digits;
    }
    out += 'Z';
    return out;
}

result<time> parseTime(std::string_view s) {
    using namespace std::chrono;
    auto bad = [&] { return result<time>{{}, invalid("json: invalid RFC 3339 time " + quote(s.substr(0, 64)))}; };
    std::size_t i = 0;
    auto number = [&](std::size_t width, int& out) {
        if (i + width > s.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < width; ++k) {
            if (!isDigit(s[i + k])) return false;
            out = out * 10 + (s[i + k] - '0');
        }
        i += width;
        return true;
    };
    auto expect = [&](char a, char b) {
        if (i >= s.size() || (s[i] != a && s[i] != b)) return false;
        ++i;
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!number(4, y) || !expect('-', '-') || !number(2, mo) || !expect('-', '-') || !number(2, d) ||
        !expect('T', 't') || !number(2, h) || !expect(':', ':') || !number(2, mi) || !expect(':', ':') ||
        !number(2, sec))
        return bad();
    long long nanos = 0;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
        std::size_t count = i - start;
        if (count == 0 || count > 9) return bad();
        for (std::size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < count ? s[start + k] - '0' : 0);
    }
    long long offset = 0;
    if (expect('Z', 'z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!number(2, oh) || !expect(':', ':') || !number(2, om) || oh > 23 || om > 59) return bad();
        offset = sign * (oh * 3600LL + om * 60LL);
    } else {
        return bad();
    }
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (i != s.size() || !date.ok() || h > 23 || mi > 59 || sec > 59) return bad();
    long long secs = sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec - offset;
    // The bounds of a 64-bit count of nanoseconds, as whole seconds and a remainder.
    constexpr long long giga = 1000000000LL;
    constexpr long long maxSecs = std::numeric_limits<std::int64_t>::max() / giga;
    constexpr long long maxNanos = std::numeric_limits<std::int64_t>::max() % giga;
    constexpr long long minSecs = std::numeric_limits<std::int64_t>::min() / giga - 1;
    constexpr long long minNanos = std::numeric_limits<std::int64_t>::min() % giga + giga;
    if (secs > maxSecs || (secs == maxSecs && nanos > maxNanos) || secs < minSecs ||
        (secs == minSecs && nanos < minNanos))
        return {{}, invalid("json: time out of range " + quote(s))};
    long long count = secs < 0 ? (secs + 1) * giga + (nanos - giga) : secs * giga + nanos;
    return {time{nanoseconds{count}}, {}};
}

result<value> parse(std::string_view text) {
    reader r(text, {});
    value v;
    r.readValue(v);
    if (auto err = r.finish()) return {{}, err};
    return {std::move(v), {}};
}

bool valid(std::string_view text) {
    reader r(text, {});
    r.skipValue();
    return !r.finish();
}

void writer::integer(std::int64_t n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

void writer::unsignedInteger(std::uint64_t n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

namespace {

error unsupported(double x) {
    return invalid(std::string("json: unsupported value: ") + (std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

void writer::real(double x) {
    if (std::isfinite(x)) return appendFloat(out, x);
    if (!err) err = unsupported(x);
    null();
}

void writer::real32(float x) {
    if (std::isfinite(x)) return appendFloat(out, x);
    if (!err) err = unsupported(x);
    null();
}

void writer::string(std::string_view s) { appendQuoted(out, s); }

void writer::rawText(std::string_view text) {
    if (text.empty()) return null();
    if (!valid(text)) {
        if (!err) err = invalid("json: raw member is not one valid JSON value");
        return null();
    }
    compactInto(out, text);
}

void writer::timeText(time t) {
    out += '"';
    out += formatTime(t);
    out += '"';
}

void writer::dom(const value& v) {
    switch (v.kind) {
        case kind::null: return null();
        case kind::boolean: return boolean(v.boolean);
        case kind::number:
            if (v.number.empty()) return real(v.real);
            if (validNumber(v.number)) {
                out += v.number;
                return;
            }
            if (!err) err = invalid("json: invalid number literal " + quote(v.number));
            return null();
        case kind::string: return string(v.text);
        case kind::array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                dom(v.items[i]);
            }
            out += ']';
            return;
        case kind::object:
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                string(v.members[i].first);
                out += ':';
                dom(v.members[i].second);
            }
            out += '}';
            return;
    }
}

int reader::peek() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
    return pos < in.size() ? static_cast<unsigned char>(in[pos]) : -1;
}

void reader::syntax(std::string text) {
    if (!fatal) fatal = std::move(text);
}

void reader::syntaxAt(std::string_view context) {
    if (pos >= in.size()) return syntax("json: unexpected end of JSON input");
    syntax("json: invalid character " + quoteChar(static_cast<unsigned char>(in[pos])) + " " + std::string(context));
}

void reader::typeError(std::string_view jsonKind, std::string_view typeName) {
    if (saved) return;
    std::string where = "value";
    if (!path.empty()) {
        where = "field ";
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i) where += '.';
            where += path[i];
        }
    }
    saved = invalid("json: cannot decode " + std::string(jsonKind) + " into " + where + " of type " +
                    std::string(typeName));
}

void reader::mismatch(std::string_view typeName) {
    int c = peek();
    const char* jsonKind = c == '"' ? "string" : c == '{' ? "object" : c == '[' ? "array"
                         : c == 't' || c == 'f' ? "bool" : c == 'n' ? "null" : nullptr;
    if (c == '-' || isDigit(c)) {
        auto lit = number();
        if (!failed()) typeError("number " + std::string(lit), typeName);
        return;
    }
    if (jsonKind) typeError(jsonKind, typeName);
    skipValue();
}

bool reader::enter() {
    if (++depth > maxDepth) {
        syntax("json: exceeded max depth");
        return false;
    }
    ++pos;
    fresh = true;
    return true;
}

bool reader::literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++pos) {
        if (pos < in.size() && in[pos] == word[k]) continue;
        if (k == 0) {
            syntaxAt("looking for beginning of value");
        } else {
            syntaxAt("in literal " + std::string(word) + " (expecting " +
                     quoteChar(static_cast<unsigned char>(word[k])) + ")");
        }
        return false;
    }
    return true;
}

std::string_view reader::number() {
    std::size_t start = pos;
    auto digits = [&] {
        while (pos < in.size() && isDigit(in[pos])) ++pos;
    };
    if (pos < in.size() && in[pos] == '-') ++pos;
    if (pos < in.size() && in[pos] == '0') {
        ++pos;
    } else if (pos < in.size() && isDigit(in[pos])) {
        digits();
    } else {
        syntaxAt("in numeric literal");
        return {};
    }
    if (pos < in.size() && in[pos] == '.') {
        ++pos;
        if (pos >= in.size() || !isDigit(in[pos])) {
            syntaxAt("after decimal point in numeric literal");
            return {};
        }
        digits();
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
        ++pos;
        if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
        if (pos >= in.size() || !isDigit(in[pos])) {
            syntaxAt("in exponent of numeric literal");
            return {};
        }
        digits();
    }
    return in.substr(start, pos - start);
}

void reader::stringInto(std::string& out) {
    ++pos;   // the opening quote
    while (true) {
        std::size_t start = pos;
        while (pos < in.size()) {
            unsigned char c = static_cast<unsigned char>(in[pos]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++pos;
        }
        out.append(in, start, pos - start);
        if (pos >= in.size()) return syntaxAt("in string literal");
        unsigned char c = static_cast<unsigned char>(in[pos]);
        if (c == '"') {
            ++pos;
            return;
        }
        if (c < 0x20) return syntaxAt("in string literal");
        if (c >= 0x80) {
            std::size_t n = utf8Length(in, pos);
            if (n == 0) {
                out += replacement;
                ++pos;
            } else {
                out.append(in, pos, n);
                pos += n;
            }
            continue;
        }
        if (++pos >= in.size()) return syntaxAt("in string escape code");
        char e = in[pos++];
        switch (e) {
            case '"': out += '"'; continue;
            case '\\': out += '\\'; continue;
            case '/': out += '/'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'u': break;
            default: --pos; return syntaxAt("in string escape code");
        }
        char32_t cp = 0;
        for (int k = 0; k < 4; ++k, ++pos) {
            int h = pos < in.size() ? text::hexValue(in[pos]) : -1;
            if (h < 0) return syntaxAt("in \\u hexadecimal character escape");
            cp = cp * 16 + static_cast<char32_t>(h);
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 6 <= in.size() && in[pos] == '\\' && in[pos + 1] == 'u') {
            char32_t low = 0;
            bool hex = true;
            for (int k = 0; k < 4 && hex; ++k) {
                int h = text::hexValue(in[pos + 2 + k]);
                hex = h >= 0;
                low = low * 16 + static_cast<char32_t>(h);
            }
            if (hex && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                pos += 6;
            }
        }
        // A surrogate left unpaired has no UTF-8 form: it is written as U+FFFD.
        unicode::appendUTF8(out, cp);
    }
}

bool reader::takeNull() {
    if (failed() || peek() != 'n') return false;
    literal("null");
    return true;
}

bool reader::beginArray(std::string_view typeName) {
    if (failed()) return false;
    if (peek() == '[') return enter();
    mismatch(typeName);
    return false;
}

bool reader::beginObject(std::string_view typeName) {
    if (failed()) return false;
    if (peek() == '{') return enter();
    mismatch(typeName);
    return false;
}

bool reader::moreItems() {
    if (failed()) return false;
    int c = peek();
    bool first = fresh;
    fresh = false;
    if (c == ']') {
        ++pos;
        --depth;
        return false;
    }
    if (first) return true;
    if (c == ',') {
        ++pos;
        return true;
    }
    syntaxAt("after array element");
    return false;
}

bool reader::moreMembers(std::string& name) {
    if (failed()) return false;
    int c = peek();
    bool first = fresh;
    fresh = false;
    if (c == '}') {
        ++pos;
        --depth;
        return false;
    }
    if (!first) {
        if (c != ',') {
            syntaxAt("after object key:value pair");
            return false;
        }
        ++pos;
        c = peek();
    }
    if (c != '"') {
        syntaxAt("looking for beginning of object key string");
        return false;
    }
    name.clear();
    stringInto(name);
    if (failed()) return false;
    if (peek() != ':') {
        syntaxAt("after object key");
        return false;
    }
    ++pos;
    return true;
}

void reader::unknownMember(std::string_view name) {
    if (opt.strict && !saved) saved = invalid("json: unknown field " + quote(name));
    skipValue();
}

void reader::skipValue() {
    if (failed()) return;
    switch (peek()) {
        case '{':
            if (!enter()) return;
            while (moreMembers(scratch)) skipValue();
            return;
        case '[':
            if (!enter()) return;
            while (moreItems()) skipValue();
            return;
        case '"':
            scratch.clear();
            return stringInto(scratch);
        case 't': literal("true"); return;
        case 'f': literal("false"); return;
        case 'n': literal("null"); return;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            number();
            return;
        default: syntaxAt("looking for beginning of value");
    }
}

void reader::readBool(bool& out) {
    if (failed()) return;
    int c = peek();
    if (c == 't' || c == 'f') {
        if (literal(c == 't' ? "true" : "false")) out = c == 't';
    } else if (c == 'n') {
        literal("null");
    } else {
        mismatch("bool");
    }
}

void reader::readString(std::string& out) {
    if (failed()) return;
    int c = peek();
    if (c == '"') {
        out.clear();
        stringInto(out);
    } else if (c == 'n') {
        literal("null");
    } else {
        mismatch("string");
    }
}

bool reader::readSigned(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view typeName) {
    if (failed()) return false;
    int c = peek();
    if (c == 'n') return literal("null"), false;
    if (c != '-' && !isDigit(c)) return mismatch(typeName), false;
    auto lit = number();
    if (failed()) return false;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
    if (ec != std::errc() || end != lit.data() + lit.size() || n < lo || n > hi) {
        typeError("number " + std::string(lit), typeName);
        return false;
    }
    out = n;
    return true;
}

bool reader::readUnsigned(std::uint64_t& out, std::uint64_t hi, std::string_view typeName) {
    if (failed()) return false;
    int c = peek();
    if (c == 'n') return literal("null"), false;
    if (c != '-' && !isDigit(c)) return mismatch(typeName), false;
    auto lit = number();
    if (failed()) return false;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
    if (ec != std::errc() || end != lit.data() + lit.size() || n > hi) {
        typeError("number " + std::string(lit), typeName);
        return false;
    }
    out = n;
    return true;
}

template <class F>
void reader::readReal(F& out, std::string_view typeName) {
    if (failed()) return;
    int c = peek();
    if (c == 'n') return (void)literal("null");
    if (c != '-' && !isDigit(c)) return mismatch(typeName);
    auto lit = number();
    if (failed()) return;
    F x = 0;
    if (parseReal(lit, x)) out = x;
    else typeError("number " + std::string(lit), typeName);
}

void reader::readDouble(double& out) { readReal(out, "float64"); }

void reader::readFloat(float& out) { readReal(out, "float32"); }

void reader::readRaw(raw& out) {
    if (failed()) return;
    peek();
    std::size_t start = pos;
    skipValue();
    if (!failed()) out.text.assign(in, start, pos - start);
}

void reader::readTime(time& out) {
    if (failed()) return;
    int c = peek();
    if (c == 'n') return (void)literal("null");
    if (c != '"') return mismatch("time");
    std::string text;
    stringInto(text);
    if (failed()) return;
    auto [t, err] = parseTime(text);
    if (!err) {
        out = t;
        return;
    }
    if (saved) return;
    std::string where;
    for (auto name : path) where += (where.empty() ? " for field " : ".") + std::string(name);
    saved = invalid(std::string(err.text()) + where);
}

void reader::readValue(value& out) {
    if (failed()) return;
    domValue(out);
}

void reader::domValue(value& out) {
    out = value{};
    switch (peek()) {
        case '{': {
            out.kind = kind::object;
            if (!enter()) return;
            std::string name;
            while (moreMembers(name)) {
                out.members.emplace_back(std::move(name), value{});
                domValue(out.members.back().second);
            }
            return;
        }
        case '[':
            out.kind = kind::array;
            if (!enter()) return;
            while (moreItems()) {
                out.items.emplace_back();
                domValue(out.items.back());
            }
            return;
        case '"':
            out.kind = kind::string;
            return stringInto(out.text);
        case 't':
        case 'f':
            out.kind = kind::boolean;
            out.boolean = in[pos] == 't';
            literal(out.boolean ? "true" : "false");
            return;
        case 'n': literal("null"); return;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            out.kind = kind::number;
            out.number = number();
            if (!failed()) parseReal(out.number, out.real);
            return;
        default: syntaxAt("looking for beginning of value");
    }
}

error reader::finish() {
    if (!fatal && peek() != -1) syntaxAt("after top-level value");
    if (fatal) return invalid(*fatal);
    return saved;
}

}  // namespace tolvo::json
