// Feeds arbitrary bytes to the PROPFIND, PROPPATCH and LOCK body parsers and writes
// every parsed property back, which must give well-formed XML again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/webdav_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvo::webdav;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    parsePropfind(body);
    parseLockInfo(body);
    auto [patches, err] = parseProppatch(body);
    if (err) return 0;
    for (const auto& p : patches)
        for (const auto& prop : p.Props) {
            std::string out;
            writeProp(out, {prop.XMLName, prop.Lang, prop.InnerXML}, false);
            auto again = parseProppatch("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" + out +
                                        "</D:prop></D:set></D:propertyupdate>");
            if (again.err || again.value[0].Props[0].XMLName != prop.XMLName) std::abort();
        }
    return 0;
}
