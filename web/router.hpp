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
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace zuv41::web {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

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
void sendRedirect(const httplib::Request& req, httplib::Response& res, std::string_view location);

class Router {
public:
    // Binds a pattern (starting with "/") to a handler; binding a pattern
    // again replaces its handler. Not safe while requests are served: the
    // table is filled before the listener starts.
    void handle(std::string pattern, Handler handler);

    // Applies the routing rules and runs the handler that claims the path;
    // answers the plain-text "404 page not found" when none does.
    void serve(const httplib::Request& req, httplib::Response& res) const;

    // The pattern that claims a clean path, or nullptr.
    [[nodiscard]] const std::string* match(std::string_view path) const;

private:
    [[nodiscard]] bool wantsSlash(std::string_view path) const;

    std::map<std::string, Handler, std::less<>> routes_;
    // Subtree patterns, longest first.
    std::vector<std::string> subtrees_;
};

}  // namespace zuv41::web
