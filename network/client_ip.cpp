/*
 * Cuts a peer address down to its host, either the bracketed part or everything before the last
 * colon.
 */
#include "network/client_ip.hpp"

namespace zuv41::network {

std::string ExtractClientIP(std::string_view remoteAddr) {
    // A "[" with no "]" falls through to the colon rule below.
    if (remoteAddr.starts_with('[')) {
        if (auto close = remoteAddr.find(']'); close != std::string_view::npos) {
            return std::string(remoteAddr.substr(1, close - 1));
        }
    }
    if (auto colon = remoteAddr.rfind(':'); colon != std::string_view::npos) {
        return std::string(remoteAddr.substr(0, colon));
    }
    return std::string(remoteAddr);
}

}  // namespace zuv41::network
