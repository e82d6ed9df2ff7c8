#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

// A keyed hash of byte strings (SipHash-2-4). Without the 128-bit key nobody
// can tell which inputs share a hash, so a client can't pick addresses that
// land in one shard or one bucket. A default-constructed hash takes a fresh
// key from the system's random source; copies share their key. Any thread.
class KeyedHash {
 public:
  struct Key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
  };

  KeyedHash();
  explicit KeyedHash(Key key) : key_(key) {}

  // The 64-bit hash of `data`; fits unordered containers as their hasher.
  std::size_t operator()(std::string_view data) const;
  // The 128-bit hash of `data`, as 16 bytes, lowest first.
  std::array<std::uint8_t, 16> digest(std::string_view data) const;

  // A key from the system's random source.
  static Key random_key();

 private:
  Key key_;
};

// A set of text that clients or list files supply. Each set hashes with a key
// of its own, so no values chosen in advance share a bucket chain.
using KeyedTextSet = std::unordered_set<std::string, KeyedHash>;
