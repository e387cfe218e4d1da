#pragma once
// The path router of the web service.
//
// A pattern without a trailing slash matches only that path; a pattern with
// one ("/verify/") matches every path below it; "/" thus catches every path
// that matches nothing else. The longest matching pattern wins. Only the path
// takes part, never the method or the query: handlers check their own method.
//
// Before any handler runs, a path with "." or ".." segments or repeated
// slashes is redirected (301) to its cleaned form, and a subtree root asked
// for without its slash ("/verify") to the form with it; the query is kept.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/http/request.hpp"

namespace zuv41::web::http {

// A handler that answers at once.
using Handler = std::function<void(const Request&, Response&)>;
// A handler that waits (a timer, a peer, the compute pool) without holding a
// thread.
using AsyncHandler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;
// Looks at a request before its body is read: true to go on, false when it
// has answered already (the body is then never read).
using Admission = std::function<bool(const Request&, Response&)>;

// Where a handler runs: on the connection's own thread, or (for the
// memory-hard derivations) on the compute pool, which the connection awaits.
enum class Work { Inline, Compute };

struct Route {
    Route() = default;
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Route> &&
                 std::is_invocable_v<F&, const Request&, Response&> &&
                 std::is_void_v<std::invoke_result_t<F&, const Request&, Response&>>)
    Route(F handler) : handler(std::move(handler)) {}

    Handler handler;
    // When set, runs in place of `handler`.
    AsyncHandler async;
    Admission admit;
    Work work = Work::Inline;
};

// A route whose handler waits as a coroutine.
[[nodiscard]] Route asyncRoute(AsyncHandler handler);
// The same route, its requests (other than GET and HEAD) run on the compute pool;
// while the pool's queue is full they are answered 503 {"error": "Too many
// pending requests"} and the handler does not run.
[[nodiscard]] Route onComputePool(Route route);

// The lexical clean of a URL path: repeated slashes collapsed, "." segments
// dropped, ".." segments resolved without climbing above "/"; a trailing
// slash of the original is kept. Always starts with "/".
[[nodiscard]] std::string cleanPath(std::string_view path);

// The path with every byte outside the characters a path may carry as they
// are written as %XX.
[[nodiscard]] std::string escapePath(std::string_view path);

// The raw query of a request target (the text after the first "?"), or "".
[[nodiscard]] std::string_view rawQuery(std::string_view target);

// Answers 301 to `location` (already escaped), with the short HTML note that
// GET and HEAD requests get.
void sendRedirect(const Request& req, Response& res, std::string_view location);

class Router {
public:
    // Binds a pattern (starting with "/") to a handler; binding a pattern
    // again replaces its handler. Not safe while requests are served: the
    // table is filled before the listener starts.
    void handle(std::string pattern, Route route);

    // Applies the routing rules to a request whose body has not been read:
    // answers the redirects, the 404 and whatever the route's admission
    // refuses, and gives null then; else the route that will serve it.
    [[nodiscard]] const Route* admit(const Request& req, Response& res) const;

    // admit() and then the route's synchronous handler, for tests and for
    // routes without a coroutine.
    void serve(const Request& req, Response& res) const;

    // The pattern that claims a clean path, or nullptr.
    [[nodiscard]] const std::string* match(std::string_view path) const;

private:
    [[nodiscard]] bool wantsSlash(std::string_view path) const;

    std::map<std::string, Route, std::less<>> routes_;
    // Subtree patterns, longest first.
    std::vector<std::string> subtrees_;
};

}  // namespace zuv41::web::http
