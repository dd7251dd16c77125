/*
 * Checks sha256_hex against fixed digests, including input with an embedded NUL and UTF-8 input.
 * It also checks that uuid4_hex yields distinct 32-character lower-case ids carrying the version
 * and variant digits.
 */
#include "support/hash.hpp"

#include <gtest/gtest.h>

#include <set>

namespace support {
namespace {

TEST(Sha256, MatchesTheStandardVectors) {
  // The string with a NUL is built with an explicit length so the NUL is hashed, not taken as the
  // end.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3),  // embedded NUL byte
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"\xc3\xa9",  // a text hashes as its UTF-8 bytes: the host's sha256("é".encode())
       "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},
  };
  for (const auto& [data, hex] : rows) EXPECT_EQ(sha256_hex(data), hex);
}

TEST(Uuid4Hex, IsThirtyTwoLowerHexVersionFourAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid4_hex();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;                                     // version 4
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);  // RFC 4122 variant
    seen.insert(id);
  }
  // Set size 100 means none of the ids repeated.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace support
