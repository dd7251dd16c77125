// Digests and random identifiers: SHA-256 through OpenSSL, UUID v4 through
// libuuid. Neither pulls its library's headers into callers.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The SHA-256 digest of the bytes of `data` (a UTF-8 text is hashed as its
// bytes), as 64 lower-case hexadecimal characters. Throws std::runtime_error
// if the digest cannot be computed (OpenSSL failure).
std::string sha256_hex(std::string_view data);

// A fresh random (version 4) UUID as 32 lower-case hexadecimal characters,
// without dashes: the host's uuid4().hex.
std::string uuid4_hex();

}  // namespace support
