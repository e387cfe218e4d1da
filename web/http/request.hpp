#pragma once
// The request and the reply every handler works with. The transport fills a
// Request from the wire and writes the Response back; a handler sees only
// these two, so it can be called directly in a test, with no socket.
#include <map>
#include <string>
#include <string_view>

#include "core/text_case.hpp"

namespace zuv41::web::http {

// Orders header names without regard to ASCII case.
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const char x = core::lowerASCII(a[i]);
            const char y = core::lowerASCII(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

// Header fields in the order they arrived, names compared without case.
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;
// Query values by name, in the order they came.
using Params = std::multimap<std::string, std::string, std::less<>>;

struct Request {
    std::string method;
    // The request target as sent ("/a/b?x=1").
    std::string target;
    // The path of the target with its %XX escapes decoded (not cleaned: the
    // router redirects paths that are not clean).
    std::string path;
    Params params;
    Headers headers;
    std::string body;
    // The peer's address and port.
    std::string remoteAddr;
    int remotePort = 0;

    // The first value of a query name, or "".
    [[nodiscard]] std::string param(std::string_view name) const;
    [[nodiscard]] bool hasParam(std::string_view name) const;
    // The first value of a header, or "".
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] bool hasHeader(std::string_view name) const;
    // Fills path and params from target.
    void parseTarget();
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Set by a handler whose reply carries a secret, a mnemonic, a key, a
    // pepper or an access or bootstrap token: it is sent with
    // "Cache-Control: no-store" (see addStandardHeaders).
    bool sensitive = false;

    // Replaces every value of the header with this one.
    void setHeader(std::string_view name, std::string_view value);
    void removeHeader(std::string_view name);
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] bool hasHeader(std::string_view name) const;
    // The body and its Content-Type.
    void setContent(std::string content, std::string_view contentType);
};

// %XX escapes decoded (a malformed escape is kept as it is); with
// `plusIsSpace`, "+" reads as a space (query values).
[[nodiscard]] std::string decodeURL(std::string_view text, bool plusIsSpace);

// The values of a raw query ("a=1&b=x+y"), decoded.
[[nodiscard]] Params parseQuery(std::string_view query);

// The peer address of a request's connection, "host:port" ("[v6]:port").
[[nodiscard]] std::string peerAddress(const Request& req);

}  // namespace zuv41::web::http
