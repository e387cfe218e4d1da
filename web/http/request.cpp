/*
 * Parses the request target into a decoded path and query values, and offers header and query
 * lookups on the request plus header editing on the reply. parseTarget splits at the first '?',
 * decoding the path with decodeURL and the rest with parseQuery. Response keeps one value per
 * header name through setHeader, which setContent also uses for Content-Type.
 */
#include "web/http/request.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zuv41::web::http {
namespace {

// -1 marks a character that is not a hex digit, so decodeURL keeps that escape as written.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Request::param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

bool Request::hasParam(std::string_view name) const { return params.find(name) != params.end(); }

std::string Request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Request::hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

void Request::parseTarget() {
    const auto q = target.find('?');
    // The path is decoded without turning '+' into a space, unlike query values: "/a%20b+c?x=1+2"
    // gives the path "/a b+c" and x = "1 2".
    path = decodeURL(std::string_view(target).substr(0, q), false);
    params = q == std::string::npos ? Params() : parseQuery(std::string_view(target).substr(q + 1));
}

void Response::setHeader(std::string_view name, std::string_view value) {
    // Removing first drops every earlier value, so the multimap keeps a single entry under this
    // name.
    removeHeader(name);
    headers.emplace(std::string(name), std::string(value));
}

void Response::removeHeader(std::string_view name) {
    auto [first, last] = headers.equal_range(name);
    headers.erase(first, last);
}

std::string Response::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Response::hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

void Response::setContent(std::string content, std::string_view contentType) {
    body = std::move(content);
    setHeader("Content-Type", contentType);
}

std::string decodeURL(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape needs two characters after '%': "a%2Fb" decodes to "a/b", while "%zz" or a
        // trailing "%4" is copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plusIsSpace && c == '+' ? ' ' : c;
    }
    return out;
}

Params parseQuery(std::string_view query) {
    Params out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs from "&&" or a trailing '&' are skipped; a name without '=' gets an empty
        // value, and repeated names are all kept.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        out.emplace(decodeURL(key, true), decodeURL(value, true));
    }
    return out;
}

std::string peerAddress(const Request& req) {
    // A colon in the address marks IPv6, which is bracketed: "::1" with port 8080 gives
    // "[::1]:8080".
    if (req.remoteAddr.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", req.remoteAddr, req.remotePort);
    }
    return fmt::format("{}:{}", req.remoteAddr, req.remotePort);
}

}  // namespace zuv41::web::http
