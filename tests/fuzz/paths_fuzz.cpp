// Request paths and the policy's header rules never crash, and every path they
// accept stays inside the hosted folder's name rules.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "service.h"
#include "storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    using namespace tolvo;
    auto [hosted, err] = diskPath(in);
    if (!err) {
        if (!unicode::validUTF8(hosted) || hosted.starts_with('/') || (hosted != "." && hosted.ends_with('/')))
            __builtin_trap();
        if (hosted != "." && diskPath("/" + hosted).value != hosted) __builtin_trap();   // stable under remapping
        pathKey(hosted);
    }
    requestPath(in);
    normalizeLock(in);
    auto capped = capTimeout(in);
    if (capped != in && capped != "Second-3600") __builtin_trap();
    tagMatches(in, "\"abc\"");
    remoteHost(in);
    return 0;
}
