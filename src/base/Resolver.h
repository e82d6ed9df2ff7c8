#pragma once

#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

// Name resolution for the crawler verifier. The default instance asks the
// system resolver; tests substitute a fake with scripted answers and failures.
// Lookups may be called from any thread and block for the resolver's time-outs.
class Resolver {
 public:
  // A binary IPv4 or IPv6 address.
  struct Address {
    int family = AF_UNSPEC;                 // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // AF_INET uses the first 4

    bool operator==(const Address& other) const { return family == other.family && bytes == other.bytes; }
  };

  virtual ~Resolver() = default;

  // Parses dotted-quad IPv4 or textual IPv6 (inet_pton). An IPv4-mapped IPv6
  // address yields the IPv4 address it carries. False for any other text,
  // blanks around an address included.
  static bool parse(const std::string& text, Address* out);

  // Reverse lookup (getnameinfo with NI_NAMEREQD): 0 with `name` set, or an
  // EAI_* code; EAI_NONAME means the address definitely has no name.
  virtual int name_of(const Address& address, std::string* name) = 0;

  // Forward lookup of `name` in `family` (getaddrinfo): 0 with `out` holding
  // every address found, or an EAI_* code.
  virtual int addresses_of(const std::string& name, int family, std::vector<Address>* out) = 0;

  // The process-wide system resolver.
  static Resolver& Default();
};
