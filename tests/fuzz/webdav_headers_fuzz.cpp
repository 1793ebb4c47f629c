// Feeds arbitrary bytes to the Destination, Timeout, Depth and Range parsers and
// checks what each promises about its result.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/content.h"
#include "platform/webdav_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvo::webdav;
    std::string_view s(reinterpret_cast<const char*>(data), size);
    if (auto u = tolvo::http::parseURLRef(s); !u.err)
        if (auto p = urlPath(u.value); !p.err) {
            if (p.value.empty() || p.value[0] != '/' || u.value.hasQuery || u.value.hasFragment) std::abort();
            if (auto n = stripPrefix(p.value, "/dav"); !n.err) {
                if (n.value.empty() || n.value[0] != '/' || n.value.find("//") != std::string_view::npos) std::abort();
                if (n.value.find("/../") != std::string_view::npos) std::abort();
            }
        }
    parseTimeout(s, std::chrono::seconds(1));
    if (auto d = parseDepth(s, 5); !d.err && d.value != 0 && d.value != 1 && d.value != -1 && d.value != 5) std::abort();
    for (std::int64_t total : {std::int64_t(0), std::int64_t(1), std::int64_t(1000), std::int64_t(1) << 40}) {
        auto [ranges, err] = parseRange(s, total);
        for (const auto& r : ranges)
            if (r.start < 0 || r.length <= 0 || r.start + r.length > total) std::abort();
    }
    parseHTTPDate(s);
    return 0;
}
