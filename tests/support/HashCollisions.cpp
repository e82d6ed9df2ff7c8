#include "HashCollisions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <random>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

// The multiplier of the library's string hash (MurmurHash64A).
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t inv = odd;  // right to 3 bits; each step doubles that
  for (int i = 0; i < 5; ++i) inv *= 2 - odd * inv;
  return inv;
}

// The value a block adds to the hash, and the block that adds `mixed`.
std::uint64_t mix(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
std::uint64_t unmix(std::uint64_t mixed) {
  static const std::uint64_t inv = inverse(kMul);
  return shift_mix(mixed * inv) * inv;  // shift_mix undoes itself
}

// No blank, no control byte and no '%': fit for a header value and a list line.
bool visible(std::uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = static_cast<unsigned char>(block >> (8 * i));
    if (c <= ' ' || c == 0x7f || c == '%') return false;
  }
  return true;
}

std::string as_bytes(std::uint64_t block) {  // little-endian, as the hash loads it
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(block >> (8 * i));
  return bytes;
}

// Two visible blocks whose mixed values differ in the top bit only. The
// second block is the first plus one of two constants, whose top byte is at
// least 0x71: it always holds a byte above 0x7f.
std::pair<std::string, std::string> swappable_blocks() {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::mt19937_64 random(20261213);
  std::uniform_int_distribution<int> pick(0, 61);
  for (;;) {
    std::uint64_t a = 0;
    for (int i = 0; i < 8; ++i) a |= static_cast<std::uint64_t>(kAlphabet[pick(random)]) << (8 * i);
    const std::uint64_t b = unmix(mix(a) ^ (std::uint64_t{1} << 63));
    if (visible(b)) return {as_bytes(a), as_bytes(b)};
  }
}

// The strings of `blocks` blocks, `a` or `b` by the bits of successive
// numbers with an even number of bits set, the lowest bit last.
std::vector<std::string> compose(std::size_t count, std::size_t blocks, const std::string& tail) {
  if (blocks == 0 || (blocks < 64 && count > (std::uint64_t{1} << (blocks - 1)))) {
    throw std::invalid_argument("too few blocks for that many strings");
  }
  const auto [a, b] = swappable_blocks();
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint64_t n = 0; out.size() < count; ++n) {
    if (__builtin_popcountll(n) % 2 != 0) continue;
    std::string s;
    s.reserve(8 * blocks + tail.size());
    for (std::size_t i = blocks; i-- > 0;) s += i < 64 && (n >> i) & 1 ? b : a;
    out.push_back(s + tail);
  }
  return out;
}

}  // namespace

std::vector<std::string> std_hash_collisions(std::size_t count, std::size_t blocks, const std::string& tail) {
  std::vector<std::string> out = compose(count, blocks, tail);
  const std::size_t hash = std::hash<std::string>{}(out.front());
  for (const std::string& s : out) {
    if (std::hash<std::string>{}(s) != hash) throw std::runtime_error("std::hash is not the hash these collide under");
  }
  return out;
}

std::vector<std::string> ordinary_values(std::size_t count, std::size_t blocks, const std::string& tail) {
  // Same blocks and length; a distinct number in the first block keeps the hashes apart.
  std::vector<std::string> out = compose(count, blocks, tail);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string n = std::to_string(i);
    out[i].replace(0, n.size(), n);
  }
  return out;
}

CostComparison compare_costs(const std::function<void()>& colliding, const std::function<void()>& ordinary,
                             int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](const std::function<void()>& work) {
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  CostComparison costs{1e9, 1e9};
  for (int i = 0; i < rounds; ++i) {
    costs.ordinary = std::min(costs.ordinary, seconds(ordinary));
    costs.colliding = std::min(costs.colliding, seconds(colliding));
  }
  return costs;
}

std::ostream& operator<<(std::ostream& os, const CostComparison& costs) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::fixed << std::setprecision(1) << "colliding values " << costs.colliding * 1000 << " ms, others "
     << costs.ordinary * 1000 << " ms";
  os.flags(flags);
  return os;
}

std::string as_lines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < lines.size() && i < to; ++i) text += lines[i] + "\n";
  return text;
}

}  // namespace testsupport
