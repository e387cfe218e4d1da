/*
 * Resolves a request path to a route. Exact patterns live in a map, and patterns ending in a slash
 * are also kept in a longest-first list, so a prefix scan finds the most specific subtree. admit()
 * first tries a cheap exact lookup on an already-clean path. Otherwise it cleans the path and
 * answers a 301 for a missing subtree slash or an unclean form, keeping the raw query; failing
 * those it falls back to prefix matching or a 404, and then runs the route's own admission.
 * serve() chains admit() with the synchronous handler, and the path helpers build the redirect
 * targets.
 */
#include "web/http/router.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "web/http/reply.hpp"
#include "web/http/template.hpp"

namespace zuv41::web::http {
namespace {

// '%' is not in this set, so a literal '%' already in the path is written as %25.
bool keptInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
            return true;
        default:
            return false;
    }
}

// Whether cleanPath(path) == path, without building the clean form: a
// leading slash, no "." or ".." segment, and no empty segment but a last one
// (a trailing slash).
bool alreadyClean(std::string_view path) {
    if (!path.starts_with('/')) return false;
    std::size_t i = 1;
    // The loop also runs with i == path.size(), so a trailing slash yields a final empty segment.
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(i, end - i);
        // An empty segment passes only at the very end: "/a/" is clean, but "/a//b" fails at its
        // middle empty segment, as does any non-final one.
        if (segment.empty()) return end == path.size();
        if (segment == "." || segment == "..") return false;
        i = end + 1;
    }
    return true;
}

// Only the path is escaped; the query is appended exactly as it arrived, and the '?' only when the
// query is non-empty.
std::string withQuery(std::string path, std::string_view query) {
    std::string location = escapePath(path);
    if (!query.empty()) {
        location += '?';
        location += query;
    }
    return location;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    // Splitting starts at 0, so the leading slash gives an empty first segment that is dropped,
    // and a path without one still comes out rooted. Example: "a/./b/../c//" keeps the segments a
    // and c and gives "/a/c/".
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(i, end - i);
        if (segment == "..") {
            // ".." at the root has nothing to pop and is dropped, so "/../x" cleans to "/x".
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        i = end + 1;
    }
    std::string out;
    for (const auto segment : segments) {
        out += '/';
        out += segment;
    }
    // When no segment survives ("", "//", "/..") the result is the root, and no second slash is
    // added.
    if (out.empty()) return "/";
    if (path.ends_with('/')) out += '/';
    return out;
}

std::string escapePath(std::string_view path) {
    std::string out;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptInPath(c)) {
            out += ch;
        } else {
            // Two uppercase hex digits per byte, so a two-byte UTF-8 character becomes two %XX
            // groups.
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Splits at the first '?', so any later '?' stays in the query; "a?" gives an empty view, as a
// target without '?' does.
std::string_view rawQuery(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    return target.substr(q + 1);
}

Route asyncRoute(AsyncHandler handler) {
    Route route;
    route.async = std::move(handler);
    return route;
}

Route onComputePool(Route route) {
    route.work = Work::Compute;
    return route;
}

void sendRedirect(const Request& req, Response& res, std::string_view location) {
    res.status = 301;
    res.setHeader("Location", location);
    // Other methods get the status and Location but no body.
    if (req.method == "GET" || req.method == "HEAD") {
        res.setContent(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", escapeHTML(location)),
                        "text/html; charset=utf-8");
    }
}

void Router::handle(std::string pattern, Route route) {
    // A subtree pattern joins subtrees_ only on its first binding, so rebinding never duplicates
    // it; the stable sort keeps the longest first, with ties in binding order, which match()
    // relies on.
    if (pattern.ends_with('/') && !routes_.contains(pattern)) {
        subtrees_.push_back(pattern);
        std::stable_sort(subtrees_.begin(), subtrees_.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
    routes_.insert_or_assign(std::move(pattern), std::move(route));
}

const std::string* Router::match(std::string_view path) const {
    // Exact entries win before any prefix scan; the pointer returned is the map key itself.
    if (auto it = routes_.find(path); it != routes_.end()) return &it->first;
    for (const auto& pattern : subtrees_) {
        if (path.starts_with(pattern)) return &pattern;
    }
    return nullptr;
}

// True only when the slash form is bound and the bare path is not: with "/verify/" bound alone,
// "/verify" wants the slash.
bool Router::wantsSlash(std::string_view path) const {
    if (path.ends_with('/') || routes_.contains(path)) return false;
    return routes_.contains(std::string(path) + '/');
}

const Route* Router::admit(const Request& req, Response& res) const {
    const std::string& path = req.path;
    if (path == "*") {
        // "OPTIONS *" names no resource here.
        res.status = 400;
        res.setHeader("Connection", "close");
        return nullptr;
    }
    const Route* route = nullptr;
    // The usual request: a clean path that names a route exactly.
    if (alreadyClean(path)) {
        if (auto it = routes_.find(path); it != routes_.end()) route = &it->second;
    }
    if (route == nullptr) {
        const std::string clean = cleanPath(path);
        // The slash check uses the cleaned path, so "/a/../verify" reaches "/verify/" in one 301
        // rather than two.
        if (wantsSlash(clean)) {
            sendRedirect(req, res, withQuery(clean + '/', rawQuery(req.target)));
            return nullptr;
        }
        if (clean != path) {
            sendRedirect(req, res, withQuery(clean, rawQuery(req.target)));
            return nullptr;
        }
        // The path is clean but has no exact route, so only a subtree prefix can claim it.
        const std::string* pattern = match(path);
        if (pattern == nullptr) {
            sendTextError(res, "404 page not found", 404);
            return nullptr;
        }
        // match() returned a key of routes_, so this lookup finds its entry.
        route = &routes_.find(*pattern)->second;
    }
    // Admission runs on both branches, once routing has settled; when it refuses it has already
    // answered.
    if (route->admit && !route->admit(req, res)) return nullptr;
    return route;
}

void Router::serve(const Request& req, Response& res) const {
    // A route with only an async handler is admitted here but not run.
    if (const Route* route = admit(req, res); route != nullptr && route->handler) route->handler(req, res);
}

}  // namespace zuv41::web::http
