// Reads arbitrary bytes as JSON: a parsed document must encode and read back to itself, and a
// decode into a record, loose or strict, must either fail cleanly or encode to a stable form.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace {

using namespace tolvo;

struct pair {
    std::string Space;
    std::string Local;
    template <class V> void fields(V& v) {
        v("space", Space);
        v("local", Local);
    }
};

struct target {
    std::string Name;
    std::int64_t Port = 0;
    std::uint8_t Small = 0;
    bool On = false;
    double Ratio = 0;
    float Single = 0;
    std::optional<std::int32_t> Maybe;
    std::vector<double> List;
    std::map<std::string, std::int64_t> Counts;
    pair Nested;
    std::vector<pair> Names;
    std::shared_ptr<const pair> Shared;
    json::raw Extra;
    json::time At{};
    json::value Any;
    template <class V> void fields(V& v) {
        v("name", Name);
        v("port", Port);
        v("small", Small, json::omitEmpty);
        v("on", On);
        v("ratio", Ratio);
        v("single", Single);
        v("maybe", Maybe);
        v("list", List);
        v("counts", Counts);
        v("nested", Nested);
        v("names", Names);
        v("shared", Shared);
        v("extra", Extra, json::omitEmpty);
        v("at", At);
        v("any", Any, json::omitEmpty);
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

void decodeTwice(std::string_view text, json::options opt) {
    target t;
    if (json::decode(text, t, opt)) return;
    auto [once, err] = json::encode(t);
    check(!err);
    target again;
    check(!json::decode(once, again, opt));
    auto [twice, err2] = json::encode(again);
    check(!err2 && twice == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [doc, err] = json::parse(text);
    check(json::valid(text) == !err);
    if (!err) {
        auto [once, encodeErr] = json::encode(doc);
        check(!encodeErr);
        auto [again, err2] = json::parse(once);
        check(!err2 && again == doc);
        check(json::encode(again).value == once);
        json::raw kept;
        check(!json::decode(text, kept));
        auto [compact, rawErr] = json::encode(kept);
        check(!rawErr && json::parse(compact).value == doc);
    }
    decodeTwice(text, {});
    decodeTwice(text, {.strict = true});
    return 0;
}
