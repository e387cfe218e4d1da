#pragma once
// The steps of serving a request that need no socket: the read buffer and
// the parser with the transport's limits, the Request taken from a parsed
// head (or the reply to a head that could not be read), where a route runs,
// and the wire form of a Response. The transport goes through them for every
// request; the whole-request fuzz entry drives the same steps from memory.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "crypto/secure.hpp"
#include "web/http/request.hpp"
#include "web/http/router.hpp"
#include "web/http/transport.hpp"

namespace zuv41::web::http {

// A request body grows as a chunked body arrives: every buffer it leaves
// behind is wiped as it is freed.
using RequestBody =
    boost::beast::http::basic_string_body<char, std::char_traits<char>, crypto::WipingAllocator<char>>;
using RequestParser = boost::beast::http::request_parser<RequestBody>;
// Wiped as it is freed: it held request bodies.
using ReadBuffer = boost::beast::basic_flat_buffer<crypto::WipingAllocator<char>>;

// A connection's read buffer. Bounded: a chunk line or trailer that never
// ends must not grow it (the parser takes body bytes out as they arrive, so
// the body limit still applies on its own).
[[nodiscard]] ReadBuffer newReadBuffer(const TransportLimits& limits);

// Applies the header and body limits to a fresh parser.
void limitParser(RequestParser& parser, const TransportLimits& limits);

enum class HeadRead {
    Request,   // `req` holds the method, target, headers, path and query
    Answered,  // `res` holds the reply to a head that could not be read (431, 413, 400)
    Dropped,   // the connection ends without a reply (timeout, end of stream, reset)
};

// What reading a head gave, `ec` being the read's error. The peer address
// is left to the caller.
[[nodiscard]] HeadRead takeHead(const boost::beast::error_code& ec, const RequestParser& parser, Request& req,
                                Response& res);

enum class BodyRead {
    Read,      // the body is in `req`
    Answered,  // too large: `res` holds the 413 and the route must not run
    Dropped,   // the connection ends without a reply
};

// What reading the body of an admitted request gave, `ec` being the read's
// error.
[[nodiscard]] BodyRead takeBody(const boost::beast::error_code& ec, RequestParser& parser, Request& req,
                                Response& res);

enum class RunOn {
    Inline,       // the synchronous handler, on the connection's thread
    Coroutine,    // the route's coroutine, awaited
    ComputePool,  // the synchronous handler on the compute pool, awaited
    Nothing,      // the route has no handler
};

// Where a route runs for a request: memory-hard routes run on the compute
// pool, except for GET and HEAD.
[[nodiscard]] RunOn whereToRun(const Route& route, const Request& req);

// A reply as it goes on the wire: the status line and the header fields up
// to the blank line, then the body. The transport wipes both once written.
struct WireReply {
    std::string head;
    std::string body;
};

// The wire form of a reply, its body moved out of `res`: HTTP/1.1, the
// status and its usual reason, the handler's fields in the order of
// `res.headers` (values trimmed of spaces and tabs), then Connection and
// Content-Length, which are the transport's own (a handler's
// Transfer-Encoding is dropped too: a reply always carries a length). A
// status that forbids a body sends none and no length (the body is wiped then).
[[nodiscard]] WireReply wireReply(Response& res, bool close);

}  // namespace zuv41::web::http
