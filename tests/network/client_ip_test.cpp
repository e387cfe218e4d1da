#include "network/client_ip.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zuv41::network {
namespace {

TEST(ExtractClientIP, TakesTheHostPartOfThePeerAddress) {
    struct Case {
        const char* remoteAddr;
        const char* expected;
    };
    const Case cases[] = {
        {"192.0.2.7:9990", "192.0.2.7"},
        {"127.0.0.1:54321", "127.0.0.1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"[::1]:9990", "::1"},
        {"[fe80::1%eth0]:80", "fe80::1%eth0"},
        {"[::ffff:192.0.2.7]:1", "::ffff:192.0.2.7"},
        {"[2001:db8::1]", "2001:db8::1"},      // brackets without a port
        {"[]:80", ""},
        {"[a]b]:1", "a"},                      // up to the first "]"
        {"2001:db8::1", "2001:db8:"},          // bare IPv6: cut at the last ":"
        {"[2001:db8::1", "[2001:db8:"},        // no "]": cut at the last ":"
        {"host.example:8080", "host.example"},
        {"host:", "host"},
        {":8080", ""},
        {"192.0.2.7", "192.0.2.7"},            // no colon: unchanged
        {"@unix-socket", "@unix-socket"},
        {"[", "["},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractClientIP(c.remoteAddr), c.expected) << c.remoteAddr;
    }
}

}  // namespace
}  // namespace zuv41::network
