#include "platform/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

using namespace std::chrono;

struct qualified {
    std::string Space;
    std::string Local;
    template <class V> void fields(V& v) {
        v("Space", Space);
        v("Local", Local);
    }
};

struct sample {
    std::string Name;
    std::int64_t Port = 0;
    bool On = false;
    std::uint8_t Small = 0;
    std::int32_t Mid = 0;
    std::uint64_t Big = 0;
    double Ratio = 0;
    float Single = 0;
    std::optional<std::int64_t> Maybe;
    std::vector<std::int64_t> List;
    std::map<std::string, std::int64_t> Counts;
    qualified Nested;
    std::vector<qualified> Names;
    json::raw Extra;
    json::time At{};
    std::shared_ptr<const qualified> Shared;
    json::value Any;
    template <class V> void fields(V& v) {
        v("Name", Name);
        v("Port", Port, json::omitEmpty);
        v("On", On, json::omitEmpty);
        v("Small", Small, json::omitEmpty);
        v("Mid", Mid, json::omitEmpty);
        v("Big", Big, json::omitEmpty);
        v("Ratio", Ratio, json::omitEmpty);
        v("Single", Single, json::omitEmpty);
        v("Maybe", Maybe, json::omitEmpty);
        v("List", List, json::omitEmpty);
        v("Counts", Counts, json::omitEmpty);
        v("Nested", Nested);
        v("Names", Names, json::omitEmpty);
        v("Extra", Extra, json::omitEmpty);
        v("At", At);
        v("Shared", Shared, json::omitEmpty);
        v("Any", Any, json::omitEmpty);
    }
};

// plain has no omitted members.
struct plain {
    std::optional<int> Maybe;
    std::shared_ptr<qualified> Pointer;
    json::raw Extra;
    std::vector<int> List;
    template <class V> void fields(V& v) {
        v("Maybe", Maybe);
        v("Pointer", Pointer);
        v("Extra", Extra);
        v("List", List);
    }
};

// cased has two fields that differ only in case.
struct cased {
    std::string Kind;
    std::string kind;
    std::string Size;
    template <class V> void fields(V& v) {
        v("Kind", Kind);
        v("kind", kind);
        v("Size", Size);
    }
};

// The compact form of a default sample, which most expectations below extend.
constexpr std::string_view emptySample = R"({"Name":"","Nested":{"Space":"","Local":""},"At":"1970-01-01T00:00:00Z"})";

template <class T>
std::string encoded(const T& v) {
    auto [text, err] = json::encode(v);
    EXPECT_FALSE(err) << err.text();
    return text;
}

// filled is a sample with every member set, to see what a decode keeps, resets or clears.
sample filled() {
    sample s;
    s.Name = "n";
    s.Port = 7;
    s.Maybe = 3;
    s.List = {1, 2};
    s.Counts = {{"a", 1}};
    s.Nested = {"s", "l"};
    s.Extra.text = "[1]";
    s.Shared = std::make_shared<const qualified>(qualified{"x", "y"});
    s.Any.kind = json::kind::boolean;
    s.Any.boolean = true;
    return s;
}

TEST(json, encodeWritesCompactRecordsInOrderAndMapsSorted) {
    sample s = filled();
    s.Counts = {{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}};
    s.Names = {{"ns", "x"}, {}};
    s.At = sys_days{2026y / 12 / 22} + 4h + 33min + 51s + 500ms;
    EXPECT_EQ(encoded(s),
              R"({"Name":"n","Port":7,"Maybe":3,"List":[1,2],"Counts":{"B":3,"a":1,"b":2,"é":4},)"
              R"("Nested":{"Space":"s","Local":"l"},"Names":[{"Space":"ns","Local":"x"},{"Space":"","Local":""}],)"
              R"("Extra":[1],"At":"2026-12-22T04:33:51.5Z","Shared":{"Space":"x","Local":"y"},"Any":true})");
    EXPECT_EQ(encoded(sample{}), emptySample);

    EXPECT_EQ(encoded(plain{}), R"({"Maybe":null,"Pointer":null,"Extra":null,"List":[]})");
    EXPECT_EQ(encoded(std::vector<plain>{}), "[]");
    EXPECT_EQ(encoded(std::map<std::string, bool>{{"z", true}, {"a", false}}), R"({"a":false,"z":true})");
}

TEST(json, encodeRefusesNonFiniteNumbersAndBadRaw) {
    struct { double x; std::string_view want; } cases[] = {
        {std::nan(""), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.want);
        sample s;
        s.Ratio = tc.x;
        auto [text, err] = json::encode(s);
        EXPECT_EQ(err.text(), tc.want);
        EXPECT_EQ(err.kind(), errKind::invalid);
        EXPECT_EQ(json::formatNumber(tc.x), "");
        EXPECT_EQ(json::encode(std::vector<float>{static_cast<float>(tc.x)}).err.text(), tc.want);
    }
    for (std::string_view bad : {"{", "[1,]", "1 2", "nul", "\"a"}) {
        SCOPED_TRACE(bad);
        sample s;
        s.Extra.text = bad;
        EXPECT_EQ(json::encode(s).err.kind(), errKind::invalid);
    }
}

TEST(json, numbersUseTheShortestForm) {
    struct { double x; std::string_view want; } cases[] = {
        {12, "12"}, {1.5, "1.5"}, {83.45, "83.45"}, {0.1, "0.1"}, {0, "0"}, {-0.0, "-0"},
        {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
        {-1.25e-10, "-1.25e-10"}, {123456789e300, "1.23456789e+308"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {1e100, "1e+100"}, {-3, "-3"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.want);
        EXPECT_EQ(json::formatNumber(tc.x), tc.want);
        std::vector<double> back;
        std::string text = "[" + std::string(tc.want) + "]";
        ASSERT_FALSE(json::decode(text, back));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], tc.x);
        EXPECT_EQ(std::signbit(back[0]), std::signbit(tc.x));
    }
    // float32 members print the shortest float form, not the widened double.
    EXPECT_EQ(encoded(std::vector<float>{0.1f, 1e-7f, 3e21f, 16777216.0f, -0.0f}), "[0.1,1e-7,3e+21,16777216,-0]");
}

TEST(json, stringsAreEscapedForOutput) {
    struct { std::string_view in, want; } cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash/", R"("back\\slash/")"},
        {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
        {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xac", "\"caf\xc3\xa9 \xf0\x9f\x8e\xac\""},
        {"bad\xff", R"("bad\ufffd")"},
        {"\xc3", R"("\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},   // past U+10FFFF
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.want);
        EXPECT_EQ(json::quote(tc.in), tc.want);
        auto [back, err] = json::parse(tc.want);
        ASSERT_FALSE(err) << err.text();
        if (tc.want.find("fffd") == std::string_view::npos) {
            EXPECT_EQ(back.text, tc.in);
        }
    }
}

TEST(json, stringsAreDecoded) {
    struct { std::string_view in, want; } cases[] = {
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83c\udfac")", "\xf0\x9f\x8e\xac"},
        {R"("\ud83c")", "\xef\xbf\xbd"},
        {R"("\udfac\ud83c")", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"("\ud83cx")", "\xef\xbf\xbdx"},
        {R"("\ud83c\u0041")", "\xef\xbf\xbd" "A"},
        {R"("\ud83c\ud83c\udfac")", "\xef\xbf\xbd\xf0\x9f\x8e\xac"},
        {R"("\u0000")", std::string_view("\0", 1)},
        {"\"bad\xff\xfe\"", "bad\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\xed\xbf\xbf\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\xf0\x9f\x8e\xac\x7f\"", "\xf0\x9f\x8e\xac\x7f"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        std::string got = "old";
        ASSERT_FALSE(json::decode(tc.in, got));
        EXPECT_EQ(got, tc.want);
    }
}

TEST(json, syntaxErrorsNameTheProblem) {
    struct { std::string_view in, want; } cases[] = {
        {"", "json: unexpected end of JSON input"},
        {"  \n", "json: unexpected end of JSON input"},
        {"{\"a\":1", "json: unexpected end of JSON input"},
        {"\"abc", "json: unexpected end of JSON input"},
        {"[1,", "json: unexpected end of JSON input"},
        {"-", "json: unexpected end of JSON input"},
        {"1.", "json: unexpected end of JSON input"},
        {"{} x", "json: invalid character 'x' after top-level value"},
        {"{}{}", "json: invalid character '{' after top-level value"},
        {"1 2", "json: invalid character '2' after top-level value"},
        {"01", "json: invalid character '1' after top-level value"},
        {"x", "json: invalid character 'x' looking for beginning of value"},
        {"[1,]", "json: invalid character ']' looking for beginning of value"},
        {"[1 2]", "json: invalid character '2' after array element"},
        {"{\"a\" 1}", "json: invalid character '1' after object key"},
        {"{\"a\":1 \"b\":2}", "json: invalid character '\"' after object key:value pair"},
        {"{1:2}", "json: invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1,}", "json: invalid character '}' looking for beginning of object key string"},
        {"\"a\nb\"", "json: invalid character '\\n' in string literal"},
        {R"("\x")", "json: invalid character 'x' in string escape code"},
        {R"("\u12g4")", "json: invalid character 'g' in \\u hexadecimal character escape"},
        {"tru", "json: unexpected end of JSON input"},
        {"trve", "json: invalid character 'v' in literal true (expecting 'u')"},
        {"nul1", "json: invalid character '1' in literal null (expecting 'l')"},
        {"-x", "json: invalid character 'x' in numeric literal"},
        {"1.e5", "json: invalid character 'e' after decimal point in numeric literal"},
        {"1e+", "json: unexpected end of JSON input"},
        {"1ex", "json: invalid character 'x' in exponent of numeric literal"},
        {"+1", "json: invalid character '+' looking for beginning of value"},
        {"\xef\xbb\xbf{}", "json: invalid character '\\xef' looking for beginning of value"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto [v, err] = json::parse(tc.in);
        EXPECT_EQ(err.text(), tc.want);
        EXPECT_EQ(err.kind(), errKind::invalid);
        EXPECT_FALSE(json::valid(tc.in));
        sample s;
        EXPECT_EQ(json::decode(tc.in, s).text(), tc.want);
    }
}

TEST(json, whiteSpaceAroundTheValueIsAccepted) {
    for (std::string_view in : {" {} ", "\t\r\n{}\n", "{ \"Name\" : \"a\" , \"Port\" : 1 }\n"}) {
        SCOPED_TRACE(in);
        EXPECT_TRUE(json::valid(in));
        sample s;
        EXPECT_FALSE(json::decode(in, s, {.strict = true}));
    }
}

TEST(json, membersMatchExactlyThenIgnoringCase) {
    struct { std::string_view in, want; } cases[] = {
        {R"({"Kind":"a"})", R"({"Kind":"a","kind":"","Size":""})"},
        {R"({"kind":"a"})", R"({"Kind":"","kind":"a","Size":""})"},
        {R"({"KIND":"a"})", R"({"Kind":"a","kind":"","Size":""})"},
        {R"({"kInD":"a","kind":"b"})", R"({"Kind":"a","kind":"b","Size":""})"},
        {R"({"size":"a","SIZE":"b"})", R"({"Kind":"","kind":"","Size":"b"})"},   // the last wins
        {R"({"Size":"a","size":"b"})", R"({"Kind":"","kind":"","Size":"b"})"},
        {R"({"S\u0069ze":"a"})", R"({"Kind":"","kind":"","Size":"a"})"},
        {R"({"\u212Aind":"a"})", R"({"Kind":"a","kind":"","Size":""})"},        // KELVIN SIGN
        {"{\"\xc5\xbfize\":\"a\"}", R"({"Kind":"","kind":"","Size":"a"})"},     // LONG S
        {"{\"S\xc4\xb1ze\":\"a\"}", R"({"Kind":"","kind":"","Size":""})"},      // dotless i is no i
        {R"({"Siz":"a","Sizes":"b","Si ze":"c"})", R"({"Kind":"","kind":"","Size":""})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        cased c;
        ASSERT_FALSE(json::decode(tc.in, c));
        EXPECT_EQ(encoded(c), tc.want);
    }
}

TEST(json, wrongTypesRangesAndFractionsFailTheWholeDecode) {
    struct { std::string_view in, want; } cases[] = {
        {R"({"Port":"1"})", "json: cannot decode string into field Port of type int64"},
        {R"({"Name":1})", "json: cannot decode number 1 into field Name of type string"},
        {R"({"On":"true"})", "json: cannot decode string into field On of type bool"},
        {R"({"On":0})", "json: cannot decode number 0 into field On of type bool"},
        {R"({"List":{}})", "json: cannot decode object into field List of type array"},
        {R"({"List":[1,"2"]})", "json: cannot decode string into field List of type int64"},
        {R"({"Nested":[]})", "json: cannot decode array into field Nested of type object"},
        {R"({"Nested":{"Space":true}})", "json: cannot decode bool into field Nested.Space of type string"},
        {R"({"Names":[{},{"Local":[]}]})", "json: cannot decode array into field Names.Local of type string"},
        {R"({"Counts":{"a":"x"}})", "json: cannot decode string into field Counts of type int64"},
        {R"({"Counts":[]})", "json: cannot decode array into field Counts of type object"},
        {R"({"Maybe":"1"})", "json: cannot decode string into field Maybe of type int64"},
        {R"({"Shared":5})", "json: cannot decode number 5 into field Shared of type object"},
        {R"({"At":5})", "json: cannot decode number 5 into field At of type time"},
        {R"({"At":"yesterday"})", "json: invalid RFC 3339 time \"yesterday\" for field At"},
        {R"({"Small":256})", "json: cannot decode number 256 into field Small of type uint8"},
        {R"({"Small":-1})", "json: cannot decode number -1 into field Small of type uint8"},
        {R"({"Mid":2147483648})", "json: cannot decode number 2147483648 into field Mid of type int32"},
        {R"({"Mid":-2147483649})", "json: cannot decode number -2147483649 into field Mid of type int32"},
        {R"({"Port":9223372036854775808})",
         "json: cannot decode number 9223372036854775808 into field Port of type int64"},
        {R"({"Big":18446744073709551616})",
         "json: cannot decode number 18446744073709551616 into field Big of type uint64"},
        {R"({"Big":-0})", "json: cannot decode number -0 into field Big of type uint64"},
        {R"({"Port":1.0})", "json: cannot decode number 1.0 into field Port of type int64"},
        {R"({"Port":1e2})", "json: cannot decode number 1e2 into field Port of type int64"},
        {R"({"Ratio":1e400})", "json: cannot decode number 1e400 into field Ratio of type float64"},
        {R"({"Ratio":"1"})", "json: cannot decode string into field Ratio of type float64"},
        {R"({"Single":1e39})", "json: cannot decode number 1e39 into field Single of type float32"},
        {R"("x")", "json: cannot decode string into value of type object"},
        // The first semantic error is the one reported ...
        {R"({"Port":"1","Name":2})", "json: cannot decode string into field Port of type int64"},
        // ... but a syntax error anywhere outranks it.
        {R"({"Port":"1","Name":2)", "json: unexpected end of JSON input"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        sample s = filled();
        std::string before = encoded(s);
        auto err = json::decode(tc.in, s);
        EXPECT_EQ(err.text(), tc.want);
        EXPECT_EQ(err.kind(), errKind::invalid);
        EXPECT_EQ(encoded(s), before);   // nothing of a failed decode is kept
    }
}

TEST(json, numbersInRangeDecode) {
    struct { std::string_view in, want; } cases[] = {
        {R"({"Small":255,"Mid":-2147483648})", R"("Small":255,"Mid":-2147483648)"},
        {R"({"Port":-9223372036854775808})", R"("Port":-9223372036854775808)"},
        {R"({"Port":9223372036854775807})", R"("Port":9223372036854775807)"},
        {R"({"Big":18446744073709551615})", R"("Big":18446744073709551615)"},
        {R"({"Port":-0,"Ratio":-0})", ""},   // -0 is empty as 0 is
        {R"({"Ratio":1e-400,"Single":1e-50})", ""},   // underflow reads as zero
        {R"({"Ratio":2.5E+3,"Single":0.1})", R"("Ratio":2500,"Single":0.1)"},
        {R"({"Ratio":5e-324})", R"("Ratio":5e-324)"},
        {R"({"Ratio":1.7976931348623157e308})", R"("Ratio":1.7976931348623157e+308)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        sample s;
        ASSERT_FALSE(json::decode(tc.in, s));
        std::string want(emptySample);
        if (!tc.want.empty()) want.insert(want.find(",\"Nested\""), "," + std::string(tc.want));
        EXPECT_EQ(encoded(s), want);
    }
}

TEST(json, nullLeavesPlainFieldsAndClearsTheRest) {
    sample base = filled();
    struct { std::string_view in, want; } cases[] = {
        {R"(null)", ""},
        {R"({"Name":null,"Port":null,"Nested":null,"At":null,"On":null,"Ratio":null})", ""},
        {R"({"Maybe":null})", R"("Maybe":3,)"},
        {R"({"List":null})", R"("List":[1,2],)"},
        {R"({"Counts":null})", R"("Counts":{"a":1},)"},
        {R"({"Shared":null})", R"(,"Shared":{"Space":"x","Local":"y"})"},
        {R"({"Any":null})", R"(,"Any":true)"},
        {R"({"Extra":null})", R"("Extra":[1])"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        sample s = base;
        ASSERT_FALSE(json::decode(tc.in, s));
        std::string want = encoded(base);
        if (!tc.want.empty()) {
            auto at = want.find(tc.want);
            ASSERT_NE(at, std::string::npos);
            std::string_view gone = tc.want;
            if (gone == R"("Extra":[1])") want.replace(at, gone.size(), R"("Extra":null)");
            else want.erase(at, gone.size());
        }
        EXPECT_EQ(encoded(s), want);
    }
    // A top-level null empties containers too.
    std::vector<int> list{1};
    ASSERT_FALSE(json::decode("null", list));
    EXPECT_TRUE(list.empty());
}

TEST(json, decodeMergesIntoExistingValues) {
    sample s = filled();
    ASSERT_FALSE(json::decode(R"({"List":[9],"Counts":{"b":2},"Nested":{"Local":"m"},"Shared":{"Local":"z"},"Maybe":4})", s));
    EXPECT_EQ(s.List, (std::vector<std::int64_t>{9}));   // arrays are replaced
    EXPECT_EQ(s.Counts, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));   // maps gain members
    EXPECT_EQ(s.Nested.Space, "s");
    EXPECT_EQ(s.Nested.Local, "m");
    EXPECT_EQ(s.Shared->Space, "x");
    EXPECT_EQ(s.Shared->Local, "z");
    EXPECT_EQ(s.Maybe, 4);
    // A shared pointee is copied, never changed where others can see it.
    auto shared = std::make_shared<const qualified>(qualified{"x", "y"});
    sample t;
    t.Shared = shared;
    ASSERT_FALSE(json::decode(R"({"Shared":{"Space":"q"}})", t));
    EXPECT_EQ(shared->Space, "x");
    EXPECT_EQ(t.Shared->Space, "q");
    EXPECT_EQ(t.Shared->Local, "y");
}

TEST(json, rawMembersKeepTheirBytes) {
    struct { std::string_view member, text, out; } cases[] = {
        {R"([1, {"a" : "<x>"} ])", R"([1, {"a" : "<x>"} ])", R"([1,{"a":"\u003cx\u003e"}])"},
        {"\n\t{ \"k\" :\n[ ] }\n", "{ \"k\" :\n[ ] }", R"({"k":[]})"},
        {R"("caf\u00e9 \"&\" \\")", R"("caf\u00e9 \"&\" \\")", R"("caf\u00e9 \"\u0026\" \\")"},
        {"\"\xe2\x80\xa8 \xff\"", "\"\xe2\x80\xa8 \xff\"", "\"\\u2028 \xff\""},
        {"1.50e+2", "1.50e+2", "1.50e+2"},
        {"null", "null", "null"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.member);
        sample s;
        std::string in = "{\"Extra\":" + std::string(tc.member) + "}";
        ASSERT_FALSE(json::decode(in, s));
        EXPECT_EQ(s.Extra.text, tc.text);
        std::string want(emptySample);
        want.insert(want.find(",\"At\""), ",\"Extra\":" + std::string(tc.out));
        EXPECT_EQ(encoded(s), want);
        json::raw top;
        ASSERT_FALSE(json::decode(tc.member, top));
        EXPECT_EQ(top.text, tc.text);
    }
}

TEST(json, strictReadingRefusesUnknownMembersAtAnyDepth) {
    struct { std::string_view in; bool strictOK; } cases[] = {
        {R"({"Name":"a","name":"b","NAME":"c"})", true},
        {R"({"Counts":{"anything":1},"Any":{"x":{"y":1}},"Extra":{"z":[]}})", true},
        {R"({"Other":1})", false},
        {R"({"Nested":{"Space":"s","Prefix":"p"}})", false},
        {R"({"Names":[{"Local":"a"},{"Lang":"en"}]})", false},
        {R"({"Shared":{"X":{}}})", false},
        {R"({"Other":{"deep":[1,{"x":null}]},"Name":"kept"})", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        sample loose;
        EXPECT_FALSE(json::decode(tc.in, loose));
        sample strict;
        auto err = json::decode(tc.in, strict, {.strict = true});
        EXPECT_EQ(!err, tc.strictOK) << err.text();
        if (err) {
            EXPECT_EQ(err.kind(), errKind::invalid);
        }
    }
    sample s;
    EXPECT_EQ(json::decode(R"({"Nested":{"Prefix":1}})", s, {.strict = true}).text(), "json: unknown field \"Prefix\"");
    EXPECT_EQ(json::decode(R"({"Other":1} x)", s, {}).text(), "json: invalid character 'x' after top-level value");
    sample loose;
    ASSERT_FALSE(json::decode(R"({"Other":{"deep":[1,{"x":null}]},"Name":"kept"})", loose));
    EXPECT_EQ(loose.Name, "kept");
}

TEST(json, topLevelValuesOfAnyType) {
    std::map<std::string, std::vector<qualified>> props;
    ASSERT_FALSE(json::decode(R"({"b":[{"Space":"s","Local":"l"}],"a":[]})", props, {.strict = true}));
    EXPECT_EQ(encoded(props), R"({"a":[],"b":[{"Space":"s","Local":"l"}]})");
    std::vector<std::optional<std::string>> list;
    ASSERT_FALSE(json::decode(R"(["a",null,"<"])", list));
    EXPECT_EQ(encoded(list), R"(["a",null,"\u003c"])");
    std::int64_t n = 0;
    ASSERT_FALSE(json::decode(" 42 ", n));
    EXPECT_EQ(n, 42);
    EXPECT_TRUE(json::decode("42", list));
    std::shared_ptr<qualified> pointer;
    ASSERT_FALSE(json::decode(R"({"local":"l"})", pointer, {.strict = true}));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->Local, "l");
    ASSERT_FALSE(json::decode(" null", pointer));
    EXPECT_FALSE(pointer);
}

TEST(json, timesFormatInUTC) {
    auto base = sys_days{2026y / 12 / 22} + 4h + 33min + 51s;
    struct { json::time t; std::string_view want; } cases[] = {
        {base, "2026-12-22T04:33:51Z"},
        {base + 500ms, "2026-12-22T04:33:51.5Z"},
        {base + 120ms, "2026-12-22T04:33:51.12Z"},
        {base + 1ns, "2026-12-22T04:33:51.000000001Z"},
        {base + 123456789ns, "2026-12-22T04:33:51.123456789Z"},
        {json::time{}, "1970-01-01T00:00:00Z"},
        {json::time{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
        {sys_days{2000y / 2 / 29} + 23h + 59min + 59s, "2000-02-29T23:59:59Z"},
        {json::time::max(), "2262-04-11T23:47:16.854775807Z"},
        {json::time::min(), "1677-09-21T00:12:43.145224192Z"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.want);
        EXPECT_EQ(json::formatTime(tc.t), tc.want);
        auto [back, err] = json::parseTime(tc.want);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(back, tc.t);
    }
}

TEST(json, timesParseRFC3339) {
    auto base = sys_days{2026y / 12 / 22} + 4h + 33min + 51s;
    struct { std::string_view in; json::time want; } cases[] = {
        {"2026-12-22T04:33:51Z", base},
        {"2026-12-22T04:33:51.1Z", base + 100ms},
        {"2026-12-22T04:33:51.12Z", base + 120ms},
        {"2026-12-22T04:33:51.123Z", base + 123ms},
        {"2026-12-22T04:33:51.1234Z", base + 123400us},
        {"2026-12-22T04:33:51.12345Z", base + 123450us},
        {"2026-12-22T04:33:51.123456Z", base + 123456us},
        {"2026-12-22T04:33:51.1234567Z", base + 123456700ns},
        {"2026-12-22T04:33:51.12345678Z", base + 123456780ns},
        {"2026-12-22T04:33:51.123456789Z", base + 123456789ns},
        {"2026-12-22T04:33:51.000Z", base},
        {"2026-12-22t04:33:51z", base},
        {"2026-12-22T06:33:51+02:00", base},
        {"2026-12-21T23:03:51-05:30", base},
        {"2026-12-22T04:33:51+00:00", base},
        {"2026-12-22T04:33:51-00:00", base},
        {"2026-12-23T03:33:51+23:00", base},
        {"2027-01-01T00:00:00.5+19:26:09", {}},
        {"2026-12-22 04:33:51Z", {}},
        {"2026-12-22T04:33:51", {}},
        {"2026-12-22T04:33:51.Z", {}},
        {"2026-12-22T04:33:51.1234567891Z", {}},
        {"2026-12-22T04:33:60Z", {}},
        {"2026-12-22T24:00:00Z", {}},
        {"2026-02-29T00:00:00Z", {}},
        {"2026-13-01T00:00:00Z", {}},
        {"2026-12-22T04:33:51+24:00", {}},
        {"2026-12-22T04:33:51+0200", {}},
        {"26-12-22T04:33:51Z", {}},
        {"2026-12-22T04:33:51Z ", {}},
        {"9999-12-31T23:59:59Z", {}},
        {"1600-01-01T00:00:00Z", {}},
        {"", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto [got, err] = json::parseTime(tc.in);
        if (tc.want == json::time{}) {
            EXPECT_EQ(err.kind(), errKind::invalid);
            continue;
        }
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(got, tc.want);
    }
    EXPECT_FALSE(json::parseTime("2024-02-29T00:00:00Z").err);
    EXPECT_FALSE(json::parseTime("1970-01-01T00:00:00Z").err);
}

TEST(json, domKeepsMembersInInputOrder) {
    auto [v, err] = json::parse(R"( {"b":[1,-2.50,true,null],"a":{"x":"\u003c"},"b":"second","e":1E400} )");
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(v.kind, json::kind::object);
    ASSERT_EQ(v.members.size(), 4u);
    EXPECT_EQ(v.members[0].first, "b");
    EXPECT_EQ(v.members[0].second.items[1].number, "-2.50");
    EXPECT_EQ(v.members[0].second.items[1].real, -2.5);
    EXPECT_EQ(v.members[0].second.items[2].kind, json::kind::boolean);
    EXPECT_EQ(v.find("a")->find("x")->text, "<");
    EXPECT_EQ(v.find("b")->text, "second");   // the last of duplicates
    EXPECT_EQ(v.find("B"), nullptr);
    EXPECT_TRUE(std::isinf(v.find("e")->real));
    EXPECT_EQ(encoded(v), R"({"b":[1,-2.50,true,null],"a":{"x":"\u003c"},"b":"second","e":1E400})");

    json::value built;
    built.kind = json::kind::array;
    built.items.resize(2);
    built.items[0].kind = json::kind::number;
    built.items[0].real = 0.25;
    built.items[1].kind = json::kind::number;
    built.items[1].number = "01";
    EXPECT_EQ(json::encode(built).err.kind(), errKind::invalid);
    built.items[1].number = "-1e5";
    EXPECT_EQ(encoded(built), "[0.25,-1e5]");
}

TEST(json, deepNestingIsRefusedWithoutOverflow) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_FALSE(json::parse(nested(1000)).err);
    EXPECT_TRUE(json::valid(nested(1000)));
    std::string tooDeep = nested(1001);
    EXPECT_EQ(json::parse(tooDeep).err.text(), "json: exceeded max depth");
    EXPECT_FALSE(json::valid(tooDeep));
    std::string huge(200000, '[');
    EXPECT_EQ(json::parse(huge).err.text(), "json: exceeded max depth");
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_EQ(json::parse(objects).err.text(), "json: exceeded max depth");
    sample s;
    EXPECT_EQ(json::decode("{\"Extra\":" + huge, s).text(), "json: exceeded max depth");
    EXPECT_EQ(json::decode("{\"Any\":" + huge, s).text(), "json: exceeded max depth");
    EXPECT_EQ(json::decode("{\"Other\":" + huge, s).text(), "json: exceeded max depth");
    std::vector<std::vector<json::value>> lists;
    EXPECT_EQ(json::decode(huge, lists).text(), "json: exceeded max depth");
}

TEST(json, everyPrefixOfAValidTextFailsCleanly) {
    std::string_view samples[] = {
        R"({"Name":"caf\u00e9","Port":8443,"List":[1,2,3],"Nested":{"Space":"urn:x","Local":"y"}})",
        R"({"Extra":[ {"a" : [true, false, null]} , -1.5e-3 ],"At":"2026-12-22T04:33:51.5+01:00"})",
        R"({"Counts":{"a":1,"b":-2},"Any":{"x":["\ud83c\udfac"]},"Maybe":null,"Ratio":0.1})",
        R"([{"Names":[{"Space":"","Local":"\"\\\/\b\f\n\r\t"}]}])",
    };
    for (auto text : samples) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(json::valid(text));
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            auto prefix = text.substr(0, cut);
            SCOPED_TRACE(cut);
            auto [v, err] = json::parse(prefix);
            EXPECT_EQ(err.text(), "json: unexpected end of JSON input");
            EXPECT_FALSE(json::valid(prefix));
            sample s;
            std::vector<sample> list;
            EXPECT_TRUE(json::decode(prefix, s) || json::decode(prefix, list));
            // The rest alone is no valid text either, and it must not crash the reader.
            json::parse(text.substr(cut + 1));
        }
    }
}

TEST(json, encodedDocumentsReadBack) {
    std::string_view samples[] = {
        R"({"b":[1,-2.50,true,null,{}],"a":{"x":"<&>\u2028"},"b":"\ud83c\udfac","":[[]]})",
        "[\"\xff\",\"\\ud800\",0,-0,1E+2,\"\\u0000\"]",
    };
    for (auto text : samples) {
        SCOPED_TRACE(text);
        auto [v, err] = json::parse(text);
        ASSERT_FALSE(err) << err.text();
        std::string once = encoded(v);
        auto [again, err2] = json::parse(once);
        ASSERT_FALSE(err2) << err2.text();
        EXPECT_EQ(again, v);
        EXPECT_EQ(encoded(again), once);
    }
}

}  // namespace
}  // namespace tolvo
