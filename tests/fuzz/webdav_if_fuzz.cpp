// Feeds arbitrary bytes to the If-header parser; a parsed header has lists, each
// with conditions that carry exactly one of a token and an entity tag.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webdav_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvo::webdav;
    auto [lists, err] = parseIf(std::string_view(reinterpret_cast<const char*>(data), size));
    if (err) return 0;
    if (lists.empty()) std::abort();
    for (const auto& l : lists) {
        if (l.conditions.empty()) std::abort();
        for (const auto& c : l.conditions)
            if (c.Token.empty() == c.ETag.empty()) std::abort();
    }
    return 0;
}
