#pragma once
// Hashes, randomness and byte codecs, all from OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::codec {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// randomBytes fills n bytes from the cryptographic random source; it aborts the
// process if the source fails, since no caller could go on safely without it.
std::string randomBytes(std::size_t n);

// base64 is standard Base64 with padding (RFC 4648).
std::string base64(std::string_view bytes);
// unbase64 refuses anything but canonical padded standard Base64.
result<std::string> unbase64(std::string_view text);

}  // namespace tolvo::codec
