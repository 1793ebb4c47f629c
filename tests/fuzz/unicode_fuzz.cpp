#include "platform/unicode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tolvo::unicode;

void check(bool ok) {
    if (!ok) std::abort();
}

bool hasCode(std::string_view s, char32_t a, char32_t b) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode(s, i);
        if (d.cp == a || d.cp == b) return true;
        i += d.len;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view s(reinterpret_cast<const char*>(data), size);
    bool valid = validUTF8(s);

    std::string composed = nfc(s);
    check(validUTF8(composed));
    check(nfc(composed) == composed);
    check(nfcFull(s) == composed);
    // U+FFFD is a starter that composes with nothing, so an invalid byte in front changes
    // nothing behind it.
    check(nfc("\xFF" + std::string(s)) == "\xEF\xBF\xBD" + composed);

    std::string lower = toLower(s);
    check(validUTF8(lower));
    check(countCodePoints(lower) == countCodePoints(s));
    check(equalFold(s, s));
    check(equalFold(lower, lower));
    // Lower-casing keeps the folded form of every code point but U+0130 and U+0131.
    if (valid && !hasCode(s, 0x130, 0x131)) check(equalFold(s, lower));

    std::string_view trimmed = trimSpace(s);
    check(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
    check(trimSpace(trimmed) == trimmed);
    return 0;
}
