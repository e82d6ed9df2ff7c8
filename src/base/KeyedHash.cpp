/*
 * Computes SipHash-2-4 over byte strings. absorb() runs the keyed state over eight-byte words and
 * a length-tagged final word; operator() then finishes it into 64 bits and digest() into 128.
 * random_key() fills keys from getrandom, falling back to std::random_device.
 */
#include "KeyedHash.h"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace {

// Used only with 13, 16, 17, 21 and 32, so neither shift reaches 64 bits.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Reads bytes little-endian whatever the host order: bytes 01 02 … 08 give 0x0807060504030201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  // Two rounds per message word here and four in finish() give the 2-4 of SipHash-2-4.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  std::uint64_t finish(std::uint8_t mark) {
    v2 ^= mark;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Absorbs `data` into a state keyed by `key`; `wide` selects the 128-bit variant.
SipState absorb(const KeyedHash::Key& key, std::string_view data, bool wide) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(p + i));
  // The final word carries the length modulo 256 in its top byte: 13 bytes give one whole word,
  // then 0x0D << 56 with the 5 tail bytes below it.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.compress(last);
  return s;
}

}  // namespace

KeyedHash::KeyedHash() : key_(random_key()) {}

std::size_t KeyedHash::operator()(std::string_view data) const {
  return static_cast<std::size_t>(absorb(key_, data, false).finish(0xff));
}

std::array<std::uint8_t, 16> KeyedHash::digest(std::string_view data) const {
  SipState s = absorb(key_, data, true);
  // The 128-bit form takes its first half after marking v2 with 0xee, then flips v1 with 0xdd and
  // runs four more rounds for the second half.
  const std::uint64_t low = s.finish(0xee);
  s.v1 ^= 0xdd;
  const std::uint64_t high = s.finish(0);  // the second half puts no mark on v2
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(low >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
  }
  return out;
}

KeyedHash::Key KeyedHash::random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    // A failing or interrupted call ends the loop, and the fallback below is used.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  Key key;
  if (got == sizeof bytes) {
    key.k0 = load_le64(bytes);
    key.k1 = load_le64(bytes + 8);
  } else {
    // A kernel without getrandom(): the library's own source.
    std::random_device source;
    key.k0 = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    key.k1 = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }
  return key;
}
