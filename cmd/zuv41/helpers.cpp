/*
 * Makes a random access token, and picks a host address by walking the system's interface list;
 * getLocalIP owns the list from getifaddrs and hands it to pickLocalIP, which makes the choice and
 * can be run over any list.
 */
#include "cmd/zuv41/helpers.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "crypto/random.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"

namespace zuv41::entry {

Result<std::string> generateToken() {
    auto bytes = crypto::randomBytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    std::string token = crypto::hexEncode(*bytes);
    // The raw random bytes are wiped once encoded; only the hex string leaves the function.
    crypto::wipe(*bytes);
    return token;
}

namespace {

// The IPv4 form of an interface address, if it has one.
std::optional<std::array<std::uint8_t, 4>> ipv4Form(const sockaddr* address) {
    std::array<std::uint8_t, 4> out{};
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        std::memcpy(out.data(), &in.sin_addr, 4);
        return out;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        const std::uint8_t* b = in6.sin6_addr.s6_addr;
        static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) != 0) return std::nullopt;
        std::memcpy(out.data(), b + 12, 4);
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::string pickLocalIP(const ifaddrs* list) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        auto ip = ipv4Form(entry->ifa_addr);
        // Entries with no address or another family are skipped, as is any 127.x.x.x, including
        // the mapped form ::ffff:127.0.0.1.
        if (!ip || (*ip)[0] == 127) continue;  // 127.0.0.0/8 is loopback
        return fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
    }
    return "127.0.0.1";
}

Result<std::string> getLocalIP() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return fail("cannot list network interface addresses: {}", std::error_code(errno, std::system_category()).message());
    }
    // The list is freed with freeifaddrs when the function returns, after pickLocalIP has produced
    // its own string.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
    return pickLocalIP(list.get());
}

}  // namespace zuv41::entry
