#pragma once
// Small helpers of the entry: the access token and the host's address.
#include <string>

#include "pkg/shared/base/result.hpp"

struct ifaddrs;

namespace zuv41::entry {

// 32 bytes from the secure random source as 64 lower-case hex digits.
Result<std::string> generateToken();

// The first non-loopback address with an IPv4 form (a plain IPv4 address or
// an IPv4-mapped IPv6 one), in dotted decimal, in the order the system lists
// the interface addresses; "127.0.0.1" when there is none.
Result<std::string> getLocalIP();

// The choice getLocalIP makes, over a given interface list.
std::string pickLocalIP(const ifaddrs* list);

}  // namespace zuv41::entry
