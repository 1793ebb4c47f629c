#include "platform/codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace tolvo::codec {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    // Fetched once: the one-shot form looks the algorithm up on every call, under a
    // lock that every request's credential check would meet.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<std::uint8_t, 32> out{};
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr) != 1) std::abort();
    return out;
}

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) std::abort();
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

namespace {

int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Decoded by hand: EVP_DecodeBlock accepts white space and cannot report the
// length of padded input, and stored values must round-trip exactly.
result<std::string> unbase64(std::string_view text) {
    static const error errBase64 = newError("illegal base64 data", errKind::invalid);
    if (text.size() % 4 != 0) return {{}, errBase64};
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; j++) {
            char c = text[i + std::size_t(j)];
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                pad++;
                continue;
            }
            if (pad > 0) return {{}, errBase64};
            v[j] = value(c);
            if (v[j] < 0) return {{}, errBase64};
        }
        std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 |
                          std::uint32_t(v[3]);
        // Canonical form: the bits hidden by the padding must be zero.
        if ((pad == 2 && (n & 0xffff)) || (pad == 1 && (n & 0xff))) return {{}, errBase64};
        out += char(n >> 16);
        if (pad < 2) out += char((n >> 8) & 0xff);
        if (pad < 1) out += char(n & 0xff);
    }
    return {std::move(out), {}};
}

}  // namespace tolvo::codec
