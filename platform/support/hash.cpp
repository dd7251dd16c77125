// SHA-256 via OpenSSL's EVP interface and UUID v4 via libuuid.
#include "support/hash.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <stdexcept>

namespace support {

namespace {

// Each byte becomes two digits, high nibble first: 0xa5 gives "a5".
std::string to_hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // One-shot digest with the default engine; size comes back as 32 for SHA-256, so 64 characters.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_hex(digest, size);
}

std::string uuid4_hex() {
  uuid_t id;
  uuid_generate_random(id);
  // A uuid_t is 16 bytes, giving 32 characters with no dashes.
  return to_hex(id, sizeof id);
}

}  // namespace support
