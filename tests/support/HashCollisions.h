#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// `count` distinct strings that all share one std::hash<std::string> value,
// as a client can build them offline: `blocks` 8-byte blocks of bytes above
// the blank but for '%' (some above 0x7f), then `tail`. The standard library's 64-bit string hash mixes each
// block alone and xors it in; two blocks whose mixed values differ only in
// the top bit swap for each other, and an even number of swaps leaves the
// hash as it was. The blocks that tell the strings apart come last, so that
// comparing two takes the whole string. `count` is at most 2^(blocks - 1).
// Throws std::runtime_error when the strings don't collide (another library).
std::vector<std::string> std_hash_collisions(std::size_t count, std::size_t blocks, const std::string& tail = "");

// `count` distinct strings of the same shape and length that don't collide:
// what the colliding ones are measured against.
std::vector<std::string> ordinary_values(std::size_t count, std::size_t blocks, const std::string& tail = "");

// Seconds of the fastest of `rounds` runs of each workload, run in turn so
// that a busy moment of the machine slows both alike.
struct CostComparison {
  double colliding = 0;
  double ordinary = 0;
  // Colliding values cost at most three times as much, plus 50 ms of noise:
  // a table that chains them costs hundreds of times as much.
  bool alike() const { return colliding <= 3 * ordinary + 0.05; }
};
CostComparison compare_costs(const std::function<void()>& colliding, const std::function<void()>& ordinary,
                             int rounds = 3);
std::ostream& operator<<(std::ostream& os, const CostComparison& costs);

// `lines` joined, each ended by a line feed: a list file's content.
std::string as_lines(const std::vector<std::string>& lines, std::size_t from = 0, std::size_t to = SIZE_MAX);

}  // namespace testsupport
