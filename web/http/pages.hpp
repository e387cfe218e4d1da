#pragma once
// The browser pages: the main console page at "/", the page files under
// "/static/", the three page templates and the error page.
//
// Page files come from the built-in set (web/http/frontend_files.hpp), or in
// development mode from cmd/zuv41/frontend/ below the working directory;
// files copied in from packages at build time (fonts, the QR-code encoder)
// are not in that folder and always come from the built-in set. zuv.html and
// the static files are read anew on every request; the templates once per
// process.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "web/http/request.hpp"

#include "pkg/shared/base/result.hpp"
#include "web/http/server.hpp"
#include "web/http/template.hpp"

namespace zuv41::web::http {

// The alphabet of the main page's password generator.
inline constexpr std::string_view kAllowedChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?";

// The cities of the main page's world clocks.
inline constexpr std::string_view kTimezones =
    "Phnom Penh, Ho Chi Minh, Kuala Lumpur, Singapore, Jakarta, Hong Kong, Taipei, Manila, Shanghai, Seoul, "
    "Tokyo, Perth, Sydney, Kolkata, Dhaka, Karachi, Dubai, Riyadh, Nairobi, Istanbul, Moscow, Helsinki, Athens, "
    "Berlin, Paris, London, Reykjavik, Accra, Sao Paulo, Buenos Aires, New York, Toronto, Chicago, Denver, "
    "Los Angeles, Honolulu";

// Template names and their files.
inline constexpr std::string_view kVerifyTemplate = "verify";
inline constexpr std::string_view kServerRegisterTemplate = "server_register";
inline constexpr std::string_view kIdentityRegisterTemplate = "identity_register";

// A page file by its name without "frontend/" ("zuv.css", "fonts/x.woff2"):
// from `files` ("frontend/<name>"), or in development mode from
// cmd/zuv41/frontend/<name> on disk. Folders and missing files are errors.
[[nodiscard]] Result<std::string> readFrontendFile(const FileSet& files, bool devMode, std::string_view name);

// The Content-Type of a static file, by the end of its name (case-sensitive).
[[nodiscard]] std::string_view staticContentType(std::string_view name);

// The main page with its placeholders filled, in this order: {{TOKEN}} with
// `token`, {{VERSION}}, {{ALLOWED_CHARS}}, {{TIMEZONES}}.
[[nodiscard]] std::string fillIndexPlaceholders(std::string page, std::string_view token);

// "/" (and every path no other route claims): the main page, any method.
void handleIndex(const Server& server, const Request& req, Response& res);

// "/static/…": a page file with its content type, any method.
void handleStatic(const Server& server, const Request& req, Response& res);

// Binds handleIndex as the frame's "/" and handleStatic to "/static/".
// Call before Start.
void installPages(Server& server);

// The error page of the page handlers: text/html, `status`, the message
// (HTML-escaped) in a small dark document.
void renderErrorPage(Response& res, std::string_view message, int status);

// The three page templates. The first load does the work (concurrent first
// calls wait for it); every later call returns its outcome, failure included:
// there is no retry.
class TemplateSet {
public:
    using Reader = std::function<Result<std::string>(std::string_view name)>;

    // Reads verify.html, register-server.html and register-identity.html
    // through `read` and parses them as verify, server_register and
    // identity_register. Errors: "failed to load <file>: <cause>".
    [[nodiscard]] Status load(const Reader& read);

    // The template `name` rendered with `data`; the set must be loaded.
    [[nodiscard]] Result<std::string> render(std::string_view name, const TemplateData& data) const;

private:
    std::once_flag once_;
    Status outcome_;
    std::atomic<bool> loaded_{false};
    std::map<std::string, Template, std::less<>> templates_;
};

// The process-wide template set the page handlers render from.
[[nodiscard]] TemplateSet& pageTemplates();

// Makes sure the process-wide set is loaded, from `server`'s files (or the
// disk in development mode).
[[nodiscard]] Status loadTemplates(const Server& server);

// Renders a template of the process-wide set (after loadTemplates).
[[nodiscard]] Result<std::string> renderTemplate(std::string_view name, const TemplateData& data);

}  // namespace zuv41::web::http
