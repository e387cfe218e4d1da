/*
 * Turns what a Beast request parser has read into a Request and a reply, or into the decision to
 * drop the connection, and turns a Response into wire bytes. The transport calls these in order
 * for each request: newReadBuffer and limitParser before reading, takeHead after the head,
 * takeBody after the body, whereToRun to pick where the route runs, and wireReply for whatever
 * reply results. None of these functions touches a socket, so the same steps can run from memory.
 */
#include "web/http/wire.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include "web/http/reply.hpp"

namespace zuv41::web::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// What one read may add to a connection's buffer beyond a header block.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Whether a status forbids a body (and a Content-Length that announces one).
bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A field value without the spaces and tabs around it.
std::string_view trimmed(std::string_view value) {
    // Example: "  ab \t" gives first 2 and last 3, so substr(2, 2) is "ab"; a value of only spaces
    // and tabs, or an empty one, gives an empty view.
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// The buffer's maximum size is one full header block plus one read chunk; with the default limits
// that is 16384 + 65536 = 81920 bytes.
ReadBuffer newReadBuffer(const TransportLimits& limits) { return ReadBuffer(limits.maxHeaderBytes + kReadChunkBytes); }

void limitParser(RequestParser& parser, const TransportLimits& limits) {
    // The header limit is narrowed to 32 bits because that is the type Beast's header_limit takes.
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(limits.maxBodyBytes);
}

HeadRead takeHead(const beast::error_code& ec, const RequestParser& parser, Request& req, Response& res) {
    // The two limit errors must be tested before the generic `if (ec)` below; otherwise they would
    // be answered as 400.
    if (ec == bhttp::error::header_limit) {
        sendTextError(res, "431 Request Header Fields Too Large", 431);
        return HeadRead::Answered;
    }
    if (ec == bhttp::error::body_limit) {
        sendAPIError(res, "Request body too large", 413);
        return HeadRead::Answered;
    }
    // Timeouts, a closed or reset peer and a cancelled read all end the connection with no reply,
    // since no answer could reach the peer.
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset) {
        return HeadRead::Dropped;
    }
    if (ec) {
        sendTextError(res, "400 Bad Request", 400);
        return HeadRead::Answered;
    }
    const auto& head = parser.get();
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    // Every field is copied, duplicates included, so whether a repeated name is kept depends on
    // the container behind req.headers.
    for (const auto& field : head) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    req.parseTarget();
    return HeadRead::Request;
}

BodyRead takeBody(const beast::error_code& ec, RequestParser& parser, Request& req, Response& res) {
    if (ec == bhttp::error::body_limit) {
        // Any reply already prepared in `res` is discarded, so the 413 goes out alone.
        res = Response();
        sendAPIError(res, "Request body too large", 413);
        return BodyRead::Answered;
    }
    if (ec) return BodyRead::Dropped;
    auto& body = parser.get().body();
    req.body.assign(body.data(), body.size());
    // The parser's copy of the body is wiped once it has been copied into req.body, so only one
    // copy stays readable.
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
    return BodyRead::Read;
}

RunOn whereToRun(const Route& route, const Request& req) {
    // An async route is checked first, so it runs as a coroutine even if it has no synchronous
    // handler.
    if (route.async) return RunOn::Coroutine;
    if (!route.handler) return RunOn::Nothing;
    // For example, a POST to a Compute route goes to the pool, while a GET to the same route runs
    // inline.
    if (route.work == Work::Compute && req.method != "GET" && req.method != "HEAD") return RunOn::ComputePool;
    return RunOn::Inline;
}

WireReply wireReply(Response& res, bool close) {
    // A status-code is three digits; Beast's own reply refused others the same way.
    const auto code = static_cast<unsigned>(res.status);
    // A negative status turns into a huge unsigned value here and is refused too; for example, -1
    // becomes 4294967295.
    if (code > 999) throw std::invalid_argument("invalid status-code");
    const beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    WireReply reply;
    std::string& head = reply.head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    // Example: 404 gives '0' + 4, '0' + 0 and '0' + 4, which is "404".
    head += static_cast<char>('0' + code / 100);
    head += static_cast<char>('0' + code / 10 % 10);
    head += static_cast<char>('0' + code % 10);
    head += ' ';
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto& [name, value] : res.headers) {
        // The names are compared case-insensitively, so "content-length" from a handler is dropped
        // as well.
        if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
            beast::iequals(name, "Transfer-Encoding")) {
            continue;
        }
        head += name;
        head += ": ";
        head += trimmed(value);
        head += "\r\n";
    }
    if (close) head += "Connection: close\r\n";
    // Example: a 204 with body "x" sends no Content-Length and no body; a 200 with "hello" sends
    // "Content-Length: 5".
    if (bodiless(res.status)) {
        crypto::wipe(res.body);
    } else {
        reply.body = std::move(res.body);
        head += "Content-Length: ";
        head += std::to_string(reply.body.size());
        head += "\r\n";
    }
    head += "\r\n";
    return reply;
}

}  // namespace zuv41::web::http
