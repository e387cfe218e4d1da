// The wire form of a reply, checked byte for byte against Beast's own
// serializer given the same status, fields and body.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "web/http/wire.hpp"

namespace zuv41::web::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// What Beast writes for the reply: the handler's fields in order, then the
// connection's own Connection and Content-Length.
std::string beastWire(const Response& res, bool close) {
    // Builds the bytes Beast writes for the same reply: HTTP/1.1, the numeric status, the
    // handler's fields in their order, then the Connection and Content-Length that follow from
    // `close` and the body.
    bhttp::response<bhttp::string_body> reply;
    reply.version(11);
    reply.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) {
        // Framing fields set by the handler are skipped whatever their case, so the "the
        // connection's own fields" case, with "connection: close", "Content-Length: 99" and
        // "chunked", expects none of them on the wire.
        if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
            beast::iequals(name, "Transfer-Encoding")) {
            continue;
        }
        reply.insert(name, value);
    }
    // The Connection field comes from `close` alone, never from the handler's headers.
    reply.keep_alive(!close);
    // 1xx, 204 and 304 get neither a body nor a Content-Length, so the "no content" and "not
    // modified" cases expect their "not sent" bodies to be dropped.
    const bool bodiless = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
    if (!bodiless) {
        reply.body() = res.body;
        // An empty body still gets a length, so the "empty" case expects Content-Length: 0.
        reply.content_length(reply.body().size());
    }
    std::ostringstream out;
    out << reply;
    return out.str();
}

// One reply to compare: its status, its fields in insertion order with repeated names kept, its
// body, and whether the connection closes after it.
struct WireCase {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close;
};

TEST(FrameWire, RepliesAreWrittenAsBeastWritesThem) {
    const std::vector<WireCase> cases = {
        {"json", 200, {{"Content-Type", "application/json"}, {"X-Content-Type-Options", "nosniff"}},
         "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n", false},
        {"closing", 413, {{"Content-Type", "application/json"}}, "{\"error\":\"Request body too large\"}\n", true},
        {"page", 200,
         {{"Content-Type", "text/html; charset=utf-8"},
          {"Referrer-Policy", "no-referrer"},
          {"X-Frame-Options", "DENY"},
          {"Content-Security-Policy", "frame-ancestors 'none'"},
          {"Cache-Control", "no-store"}},
         "<html></html>", false},
        {"redirect", 301, {{"Location", "/verify/?token=abc"}}, "", false},
        {"the connection's own fields", 400,
         {{"connection", "close"}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
         "bad\n", true},
        {"values trimmed", 200, {{"X-Padded", " \t value with  inner spaces \t "}, {"X-Blank", "   "}}, "x", false},
        {"repeated names", 200, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Vary", "Origin"}}, "", false},
        {"no content", 204, {{"X-A", "1"}}, "not sent", false},
        {"not modified", 304, {}, "not sent", true},
        {"unknown status", 599, {}, "odd\n", false},
        {"empty", 200, {}, "", false},
    };
    for (const auto& c : cases) {
        Response res;
        res.status = c.status;
        for (const auto& [name, value] : c.headers) res.headers.emplace(name, value);
        res.body = c.body;
        // The expected bytes are taken before wireReply runs, because the check below expects
        // wireReply to leave res.body empty.
        const std::string expected = beastWire(res, c.close);

        const WireReply reply = wireReply(res, c.close);
        // Head and body joined must match Beast byte for byte, and the head must end at the blank
        // line so the body can go out on its own.
        EXPECT_EQ(reply.head + reply.body, expected) << c.name;
        EXPECT_TRUE(reply.head.ends_with("\r\n\r\n")) << c.name;
        EXPECT_TRUE(res.body.empty()) << c.name << ": the body was moved out or wiped";
    }
}

}  // namespace
}  // namespace zuv41::web::http
