/*
 * Converts between IP addresses and host names. parse() reads numeric text into an Address,
 * folding IPv4-mapped IPv6 to IPv4. The system resolver behind Default() does reverse lookups with
 * getnameinfo and forward lookups with getaddrinfo, returning their error codes.
 */
#include "base/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

class SystemResolver : public Resolver {
 public:
  int name_of(const Address& address, std::string* name) override {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Any family other than AF_INET is taken as IPv6; the port stays zero.
    if (address.family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, address.bytes.data(), sizeof(sin->sin_addr));
      length = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, address.bytes.data(), sizeof(sin6->sin6_addr));
      length = sizeof(sockaddr_in6);
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error instead of numeric text; on failure `name` is left
    // unchanged.
    const int rc =
        getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof(host), nullptr, 0, NI_NAMEREQD);
    if (rc == 0) name->assign(host);
    return rc;
  }

  int addresses_of(const std::string& name, int family, std::vector<Address>* out) override {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    // On failure the library's code is returned and `out` stays as it was; on success entries are
    // appended, not replacing earlier ones.
    if (rc != 0) return rc;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      Address address;
      address.family = ai->ai_family;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::memcpy(address.bytes.data(), &sin->sin_addr, sizeof(sin->sin_addr));
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::memcpy(address.bytes.data(), &sin6->sin6_addr, sizeof(sin6->sin6_addr));
      } else {
        continue;
      }
      out->push_back(address);
    }
    freeaddrinfo(list);
    return 0;
  }
};

}  // namespace

bool Resolver::parse(const std::string& text, Address* out) {
  // inet_pton would stop at an embedded NUL and accept what precedes it.
  if (text.find('\0') != std::string::npos) return false;
  Address address;
  // Dotted IPv4 is tried first; inet_pton returns 1 for a valid string and 0 for other text.
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) > 0) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) > 0) {
    address.family = AF_INET6;
    in6_addr in6;
    std::memcpy(&in6, address.bytes.data(), sizeof(in6));
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      // Dual-stack sockets report IPv4 clients this way; their names live in
      // the IPv4 reverse zone and their forward records are A records.
      address.family = AF_INET;
      std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
      std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
    }
  } else {
    // Text that is neither form returns false with `out` untouched.
    return false;
  }
  *out = address;
  return true;
}

Resolver& Resolver::Default() {
  static SystemResolver instance;
  return instance;
}
