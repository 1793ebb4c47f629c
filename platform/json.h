#pragma once
// JSON reading and writing with the one set of rules every format of the server follows:
// compact output, records in declaration order, maps in byte order of their names, <, > and &
// escaped inside strings, member names matched exactly or else ignoring letter case, raw
// members kept byte for byte, times as RFC 3339 text in UTC. Nothing here throws.
//
// A record describes its members once, in declaration order, and that serves both ways. Field
// names are ASCII; input names match them exactly or, failing that, ignoring letter case:
//
//     struct config {
//         std::string Folder;
//         std::int64_t Port = 0;
//         template <class V> void fields(V& v) { v("Folder", Folder); v("Port", Port, json::omitEmpty); }
//     };
//
// Member types: std::string, bool, every integer type (range-checked), double, float, raw, time,
// value, std::vector<T>, std::optional<T>, std::map<std::string, T>, std::shared_ptr<T> and
// std::shared_ptr<const T>, and nested records (anything with fields()).

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tolvo::json {

// raw holds one JSON value as text. Decoding keeps the bytes exactly as sent (white space
// inside included; null gives "null"); encoding writes them compacted with <, > and &
// escaped. Empty text means absent: it encodes as null and counts as empty for omitEmpty.
struct raw {
    std::string text;
    bool operator==(const raw&) const = default;
};

// time is written as RFC 3339 text in UTC with the fraction's trailing zeros dropped.
using time = std::chrono::sys_time<std::chrono::nanoseconds>;

// options.strict makes a member that no record field matches, at any depth, an error.
struct options {
    bool strict = false;
};

// omitEmpty, as the third argument of a field, leaves the member out of the output when it
// holds "", 0, false, an empty vector, map, optional, pointer or raw, or a null value; a time
// or a nested record is never empty.
struct omitEmptyTag {};
inline constexpr omitEmptyTag omitEmpty{};

enum class kind { null, boolean, number, string, array, object };

// value is a parsed JSON document for code that walks arbitrary JSON. Objects keep their
// members in input order, duplicates included; encoding writes them in that order.
struct value {
    json::kind kind = json::kind::null;
    bool boolean = false;
    std::string number;   // the literal as written; when empty, real is formatted instead
    double real = 0;      // the literal's value; ±0 on underflow, ±inf beyond the range of double
    std::string text;     // a decoded string: escapes resolved, invalid UTF-8 as U+FFFD
    std::vector<value> items;
    std::vector<std::pair<std::string, value>> members;

    // find returns the last member called name (the one a decode would keep), or nullptr.
    const value* find(std::string_view name) const;
    bool operator==(const value&) const = default;
};

// parse reads exactly one value with only white space after it. Like every reader here it
// refuses nesting deeper than 1000 arrays and objects ("json: exceeded max depth").
result<value> parse(std::string_view text);
// valid is true when parse would succeed.
bool valid(std::string_view text);
// quote returns s as one JSON string with the output rules: ", \ and control characters
// escaped, <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and each byte
// of invalid UTF-8 as \ufffd.
std::string quote(std::string_view s);
// formatNumber writes the shortest text that reads back as x: plain decimals when
// 1e-6 <= |x| < 1e21 (and for 0), exponent form otherwise ("1e+21", "1e-7"). NaN and the
// infinities have no JSON form: the result is then empty, and encode fails instead.
std::string formatNumber(double x);
// formatTime writes t as "2026-12-22T04:33:51.5Z": UTC, up to nine fraction digits,
// trailing zeros and a zero fraction dropped.
std::string formatTime(time t);
// parseTime reads RFC 3339 text with any offset (or Z) and up to nine fraction digits and
// converts it to UTC. Errors are of kind invalid, also for times beyond the range of time
// (about the years 1678 to 2261).
result<time> parseTime(std::string_view s);
// equalFold compares a member name from input with an ASCII field name ignoring letter case:
// ASCII letters fold, U+212A (Kelvin sign) folds to k and U+017F (long s) to s.
bool equalFold(std::string_view input, std::string_view field);

// writer collects the encoder's output. Writing goes on after an error (a NaN writes null), but
// the first error is what encode returns.
class writer {
public:
    std::string out;
    error err;
    void null() { out += "null"; }
    void boolean(bool b) { out += b ? "true" : "false"; }
    void integer(std::int64_t n);
    void unsignedInteger(std::uint64_t n);
    void real(double x);
    void real32(float x);
    void string(std::string_view s);
    void rawText(std::string_view text);
    void timeText(time t);
    void dom(const value& v);
};

// reader is the token interface the decoding templates call. A syntax error is fatal and
// stops the decode; a type, range or unknown-member error is remembered (the first one
// counts), the value is skipped and decoding goes on, so a later syntax error still wins.
class reader {
public:
    reader(std::string_view text, options opt) : in(text), opt(opt) {}
    bool failed() const { return fatal.has_value(); }
    // takeNull consumes a null literal if one is next.
    bool takeNull();
    // beginArray and beginObject enter the container if the next value is one; otherwise
    // they record a type error, skip the value and return false. Callers take null first.
    bool beginArray(std::string_view typeName);
    bool beginObject(std::string_view typeName);
    // moreItems is called before each array item; false at the closing bracket or on error.
    bool moreItems();
    // moreMembers reads the next member name and its colon into name.
    bool moreMembers(std::string& name);
    // unknownMember skips the member's value; under strict reading it is also an error.
    void unknownMember(std::string_view name);
    void pushField(std::string_view name) { path.push_back(name); }
    void popField() { path.pop_back(); }

    void readBool(bool& out);
    void readString(std::string& out);
    // readSigned and readUnsigned leave out unchanged and return false on null or error.
    bool readSigned(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view typeName);
    bool readUnsigned(std::uint64_t& out, std::uint64_t hi, std::string_view typeName);
    void readDouble(double& out);
    void readFloat(float& out);
    void readRaw(raw& out);
    void readTime(time& out);
    void readValue(value& out);
    // skipValue checks and passes over one value of any kind.
    void skipValue();
    // finish checks that only white space follows and returns the decode's error.
    error finish();

private:
    std::string_view in;
    std::size_t pos = 0;
    int depth = 0;
    bool fresh = false;   // a container was just entered, so no comma is due
    options opt;
    std::optional<std::string> fatal;
    error saved;
    std::vector<std::string_view> path;
    std::string scratch;

    int peek();
    void syntax(std::string text);
    void syntaxAt(std::string_view context);
    void typeError(std::string_view jsonKind, std::string_view typeName);
    void mismatch(std::string_view typeName);
    bool enter();
    std::string_view number();
    void stringInto(std::string& out);
    bool literal(std::string_view word);
    template <class F>
    void readReal(F& out, std::string_view typeName);
    void domValue(value& out);
};

namespace detail {

struct probe {
    template <class T> void operator()(const char*, T&) {}
    template <class T> void operator()(const char*, T&, omitEmptyTag) {}
};

template <class T>
concept record = requires(T& t, probe& p) { t.fields(p); };

template <class T> struct isVector : std::false_type {};
template <class T, class A> struct isVector<std::vector<T, A>> : std::true_type {};
template <class T> struct isOptional : std::false_type {};
template <class T> struct isOptional<std::optional<T>> : std::true_type {};
template <class T> struct isMap : std::false_type {};
template <class T, class C, class A> struct isMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct isShared : std::false_type {};
template <class T> struct isShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
constexpr std::string_view typeName() {
    if constexpr (std::same_as<T, bool>) return "bool";
    else if constexpr (integer<T>) {
        constexpr std::string_view signedNames[] = {"int8", "int16", "int32", "int64"};
        constexpr std::string_view unsignedNames[] = {"uint8", "uint16", "uint32", "uint64"};
        constexpr int index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
        return std::is_signed_v<T> ? signedNames[index] : unsignedNames[index];
    } else if constexpr (std::same_as<T, double>) return "float64";
    else if constexpr (std::same_as<T, float>) return "float32";
    else if constexpr (std::same_as<T, std::string>) return "string";
    else if constexpr (isVector<T>::value) return "array";
    else return "object";
}

template <class T> void decodeValue(reader& r, T& out);
template <class T> void encodeValue(writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
    if constexpr (std::same_as<T, bool>) return !v;
    else if constexpr (integer<T> || std::floating_point<T>) return v == 0;
    else if constexpr (std::same_as<T, std::string> || isVector<T>::value || isMap<T>::value) return v.empty();
    else if constexpr (isOptional<T>::value || isShared<T>::value) return !v;
    else if constexpr (std::same_as<T, raw>) return v.text.empty();
    else if constexpr (std::same_as<T, value>) return v.kind == kind::null;
    else return false;
}

// memberWriter writes one record's members in the order fields() names them.
struct memberWriter {
    writer& w;
    bool first = true;
    template <class T> void operator()(const char* name, T& member) {
        if (!first) w.out += ',';
        first = false;
        w.string(name);
        w.out += ':';
        encodeValue(w, static_cast<const T&>(member));
    }
    template <class T> void operator()(const char* name, T& member, omitEmptyTag) {
        if (!isEmpty(static_cast<const T&>(member))) (*this)(name, member);
    }
};

// memberReader decodes the member into the first field it matches, exactly or folded.
struct memberReader {
    reader& r;
    std::string_view name;
    bool fold = false;
    bool found = false;
    template <class T> void operator()(const char* field, T& member) {
        if (found) return;
        std::string_view f(field);
        if (fold ? !equalFold(name, f) : name != f) return;
        found = true;
        r.pushField(f);
        decodeValue(r, member);
        r.popField();
    }
    template <class T> void operator()(const char* field, T& member, omitEmptyTag) { (*this)(field, member); }
};

template <class T>
void encodeValue(writer& w, const T& v) {
    if constexpr (std::same_as<T, bool>) w.boolean(v);
    else if constexpr (integer<T> && std::is_signed_v<T>) w.integer(v);
    else if constexpr (integer<T>) w.unsignedInteger(v);
    else if constexpr (std::same_as<T, float>) w.real32(v);
    else if constexpr (std::floating_point<T>) w.real(static_cast<double>(v));
    else if constexpr (std::same_as<T, std::string>) w.string(v);
    else if constexpr (std::same_as<T, raw>) w.rawText(v.text);
    else if constexpr (std::same_as<T, time>) w.timeText(v);
    else if constexpr (std::same_as<T, value>) w.dom(v);
    else if constexpr (isOptional<T>::value || isShared<T>::value) {
        if (v) encodeValue(w, *v);
        else w.null();
    } else if constexpr (isVector<T>::value) {
        w.out += '[';
        bool first = true;
        // By element type: std::vector<bool> hands out a proxy, whose type each standard
        // library names its own way.
        for (const typename T::value_type& item : v) {
            if (!first) w.out += ',';
            first = false;
            encodeValue(w, item);
        }
        w.out += ']';
    } else if constexpr (isMap<T>::value) {
        w.out += '{';
        bool first = true;
        for (const auto& [key, item] : v) {
            if (!first) w.out += ',';
            first = false;
            w.string(key);
            w.out += ':';
            encodeValue(w, item);
        }
        w.out += '}';
    } else if constexpr (record<T>) {
        w.out += '{';
        memberWriter mw{w};
        // fields() serves both directions, so it is not const; the writer only reads.
        const_cast<T&>(v).fields(mw);
        w.out += '}';
    } else {
        static_assert(sizeof(T) == 0, "json: unsupported member type");
    }
}

template <class T>
void decodeValue(reader& r, T& out) {
    if constexpr (std::same_as<T, bool>) r.readBool(out);
    else if constexpr (integer<T> && std::is_signed_v<T>) {
        std::int64_t n = 0;
        if (r.readSigned(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), typeName<T>()))
            out = static_cast<T>(n);
    } else if constexpr (integer<T>) {
        std::uint64_t n = 0;
        if (r.readUnsigned(n, std::numeric_limits<T>::max(), typeName<T>())) out = static_cast<T>(n);
    } else if constexpr (std::same_as<T, double>) r.readDouble(out);
    else if constexpr (std::same_as<T, float>) r.readFloat(out);
    else if constexpr (std::same_as<T, std::string>) r.readString(out);
    else if constexpr (std::same_as<T, raw>) r.readRaw(out);
    else if constexpr (std::same_as<T, time>) r.readTime(out);
    else if constexpr (std::same_as<T, value>) r.readValue(out);
    else if constexpr (isOptional<T>::value) {
        if (r.takeNull()) return out.reset();
        if (!out) out.emplace();
        decodeValue(r, *out);
    } else if constexpr (isShared<T>::value) {
        using element = std::remove_const_t<typename T::element_type>;
        if (r.takeNull()) return out.reset();
        // The pointee may be shared, so the decode goes into a copy.
        auto fresh = out ? std::make_shared<element>(*out) : std::make_shared<element>();
        decodeValue(r, *fresh);
        out = std::move(fresh);
    } else if constexpr (isVector<T>::value) {
        if (r.takeNull()) return out.clear();
        if (!r.beginArray(typeName<T>())) return;
        out.clear();
        while (r.moreItems()) {
            typename T::value_type item{};
            decodeValue(r, item);
            out.push_back(std::move(item));
        }
    } else if constexpr (isMap<T>::value) {
        if (r.takeNull()) return out.clear();
        if (!r.beginObject(typeName<T>())) return;
        std::string name;
        while (r.moreMembers(name)) {
            typename T::mapped_type item{};
            decodeValue(r, item);
            out.insert_or_assign(name, std::move(item));
        }
    } else if constexpr (record<T>) {
        if (r.takeNull()) return;
        if (!r.beginObject("object")) return;
        std::string name;
        while (r.moreMembers(name)) {
            memberReader exact{r, name};
            out.fields(exact);
            if (exact.found) continue;
            memberReader folded{r, name, true};
            out.fields(folded);
            if (!folded.found) r.unknownMember(name);
        }
    } else {
        static_assert(sizeof(T) == 0, "json: unsupported member type");
    }
}

}  // namespace detail

// encode writes v as compact JSON. It fails only for a NaN or infinite number ("json:
// unsupported value: NaN") or a raw member that is not one valid JSON value; errors are of
// kind invalid.
template <class T>
result<std::string> encode(const T& v) {
    writer w;
    detail::encodeValue(w, v);
    if (w.err) return {{}, w.err};
    return {std::move(w.out), {}};
}

// decode reads exactly one JSON value, with only white space after it, into out. Members
// absent from the input keep their values, of duplicates the last wins, arrays replace a
// vector and objects add to a map. null leaves a plain field unchanged, resets an optional or
// a pointer, empties a vector or a map and makes a value null (a raw keeps the text "null").
// On any error (kind invalid) out is left unchanged.
template <class T>
error decode(std::string_view text, T& out, options opt = {}) {
    reader r(text, opt);
    T next = out;
    detail::decodeValue(r, next);
    if (auto err = r.finish()) return err;
    out = std::move(next);
    return {};
}

}  // namespace tolvo::json
