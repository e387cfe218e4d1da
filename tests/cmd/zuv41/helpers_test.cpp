/*
 * Tests the entry helpers. generateToken must return 64 lower-case hex digits, and 50 calls must
 * give 50 distinct tokens. pickLocalIP is fed hand-built ifaddrs chains from InterfaceList, so
 * loopback, address-less, non-IP and IPv6 entries can be placed ahead of a usable address.
 * getLocalIP is checked only to return text that parses as an IPv4 address.
 */
#include "cmd/zuv41/helpers.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include <gtest/gtest.h>

namespace zuv41::entry {
namespace {

TEST(GenerateToken, SixtyFourLowerCaseHexDigitsAndFreshEachTime) {
    auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto token = generateToken();
        ASSERT_TRUE(token.has_value()) << token.error().message;
        EXPECT_EQ(token->size(), 64u);
        EXPECT_TRUE(std::ranges::all_of(*token, lowerHex)) << *token;
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// An interface list built by hand, linked in the order the entries are added.
class InterfaceList {
public:
    InterfaceList& ipv4(const char* text) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
        return add(&in, sizeof in);
    }
    InterfaceList& ipv6(const char* text) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
        return add(&in6, sizeof in6);
    }
    InterfaceList& other(sa_family_t family) {
        sockaddr address{};
        address.sa_family = family;
        return add(&address, sizeof address);
    }
    InterfaceList& noAddress() { return link(nullptr); }

    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    // Deques keep their elements in place as more are added, so the ifa_addr and ifa_next pointers
    // into them stay valid. Each address is copied into a sockaddr_storage slot, which is large
    // enough for either IPv4 or IPv6.
    InterfaceList& add(const void* address, std::size_t size) {
        sockaddr_storage& slot = addresses_.emplace_back();
        std::memcpy(&slot, address, size);
        return link(reinterpret_cast<sockaddr*>(&slot));
    }
    InterfaceList& link(sockaddr* address) {
        ifaddrs& entry = entries_.emplace_back();
        // Resetting the record leaves the newest entry's ifa_next null, which ends the chain; the
        // entry before it is then linked to this one.
        entry = ifaddrs{};
        entry.ifa_name = name_;
        entry.ifa_addr = address;
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
        return *this;
    }

    // Every entry points at this one name buffer, which lives as long as the list.
    char name_[4] = "if0";
    std::deque<ifaddrs> entries_;
    std::deque<sockaddr_storage> addresses_;
};

TEST(PickLocalIP, FirstNonLoopbackAddressWithAnIPv4Form) {
    EXPECT_EQ(pickLocalIP(nullptr), "127.0.0.1");

    InterfaceList mixed;
    mixed.ipv4("127.0.0.1")
        .noAddress()
        .other(AF_PACKET)
        .ipv6("::1")
        .ipv6("fe80::1")
        .ipv6("::ffff:127.0.0.2")  // loopback, mapped
        .ipv4("127.8.9.10")
        .ipv4("10.0.0.5")
        .ipv4("192.168.1.2");
    EXPECT_EQ(pickLocalIP(mixed.head()), "10.0.0.5");

    InterfaceList mapped;
    // A non-loopback mapped IPv6 address ahead of a plain IPv4 one is picked, and it comes back in
    // dotted IPv4 form.
    mapped.ipv6("2001:db8::1").ipv6("::ffff:192.0.2.7").ipv4("10.0.0.5");
    EXPECT_EQ(pickLocalIP(mapped.head()), "192.0.2.7");

    InterfaceList loopbackOnly;
    loopbackOnly.ipv4("127.0.0.1").ipv6("::1");
    EXPECT_EQ(pickLocalIP(loopbackOnly.head()), "127.0.0.1");
}

TEST(GetLocalIP, ReturnsADottedQuad) {
    auto ip = getLocalIP();
    ASSERT_TRUE(ip.has_value()) << ip.error().message;
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &parsed), 1) << *ip;
}

}  // namespace
}  // namespace zuv41::entry
