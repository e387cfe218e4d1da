#pragma once
// The client address that audit lines carry.
#include <string>
#include <string_view>

namespace zuv41::network {

// The host part of a connection's peer address ("host:port"):
//   "[2001:db8::1]:443" -> "2001:db8::1" (text between "[" and the first "]"),
//   "192.0.2.7:9990"    -> "192.0.2.7"   (text before the last ":"),
//   anything without ":" comes back unchanged.
// Only the peer address is used; forwarding headers are never believed, so a
// client cannot choose the address recorded for it.
[[nodiscard]] std::string ExtractClientIP(std::string_view remoteAddr);

}  // namespace zuv41::network
