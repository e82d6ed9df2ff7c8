#include "base/KeyedHash.h"

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// The key 00 01 .. 0f and the messages 00 01 .. (n-1) of the algorithm's
// published test vectors.
const KeyedHash::Key kVectorKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::string message(int n) {
  std::string m;
  for (int i = 0; i < n; ++i) m += static_cast<char>(i);
  return m;
}

std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

// Every length class: empty, below a word, a word, a word and a tail, and
// several words with a tail.
TEST(KeyedHashTest, MatchesTheAlgorithmsTestVectors) {
  struct Case {
    int length;
    std::uint64_t hash;
    std::string digest;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL, "a3817f04ba25a8e66df67214c7550293"},
      {1, 0x74f839c593dc67fdULL, "da87c1d86b99af44347659119b22fc45"},
      {7, 0xab0200f58b01d137ULL, "a1f1ebbed8dbc153c0b84aa61ff08239"},
      {8, 0x93f5f5799a932462ULL, "3b62a9ba6258f5610f83e264f31497b4"},
      {15, 0xa129ca6149be45e5ULL, "5493e99933b0a8117e08ec0f97cfc3d9"},
      {16, 0x3f2acc7f57c29bdbULL, "6ee2a4ca67b054bbfd3315bf85230577"},
      {45, 0xa9538f0419755787ULL, "4a6d8091bf5e7d651189fa94a250b14c"},
  };
  const KeyedHash hash(kVectorKey);
  for (const Case& c : cases) {
    EXPECT_EQ(hash(message(c.length)), c.hash) << "length " << c.length;
    EXPECT_EQ(hex(hash.digest(message(c.length))), c.digest) << "length " << c.length;
  }
}

// Two default-constructed hashes have keys of their own: the same inputs hash
// apart, so no input set chosen in advance collides under both.
TEST(KeyedHashTest, DefaultKeysDifferBetweenInstances) {
  const KeyedHash a, b;
  int same = 0;
  for (int i = 0; i < 64; ++i) same += a("198.51.100." + std::to_string(i)) == b("198.51.100." + std::to_string(i));
  EXPECT_EQ(same, 0);
}
