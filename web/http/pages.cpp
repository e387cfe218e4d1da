/*
 * Serves the browser console. handleIndex and handleStatic, bound by installPages, read page files
 * through readFrontendFile, which takes them from the built-in FileSet or, in development mode,
 * from disk through readDiskFile once isContainedName has accepted the name. The main page has its
 * placeholders replaced by plain text substitution before it is sent, and a static file gets its
 * content type from the end of its name. TemplateSet loads three templates once per process behind
 * a once_flag and publishes them through an atomic flag that render checks first. pageTemplates
 * holds the single shared set, and loadTemplates must succeed before renderTemplate can return a
 * page.
 */
#include "web/http/pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "network/client_ip.hpp"
#include "web/http/frontend_files.hpp"
#include "web/http/reply.hpp"
#include "web/http/template.hpp"

namespace zuv41::web::http {
namespace {

// handleStatic strips exactly this prefix and installPages registers it as the route, so the two
// stay in step.
constexpr std::string_view kStaticPrefix = "/static/";

// Gives strerror's text with its first letter lowered, so it reads mid-sentence after "open
// <path>: "; for example "No such file or directory" becomes "no such file or directory".
std::string systemMessage(int code) {
    std::string text = std::strerror(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The whole of a regular file.
Result<std::string> readDiskFile(const std::string& path) {
    int fd = -1;
    // A signal that interrupts open (EINTR) leads to a retry, not a failure; the read loop below
    // does the same.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("open {}: {}", path, systemMessage(errno));
    // Closes the descriptor on every return below, whether it is an error or the result.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // fstat on the open descriptor decides the type, so a directory or device is refused before
    // any read.
    if (::fstat(fd, &info) != 0) return fail("stat {}: {}", path, systemMessage(errno));
    if (S_ISDIR(info.st_mode)) return fail("read {}: is a directory", path);
    if (!S_ISREG(info.st_mode)) return fail("read {}: not a regular file", path);
    std::string bytes;
    // Reads in 64 KiB chunks until read returns 0, so the result does not depend on st_size.
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read {}: {}", path, systemMessage(errno));
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

// A name below the page folder that stays inside it: relative, made of
// non-empty segments other than "." and "..", no control characters.
bool isContainedName(std::string_view name) {
    // For example, "fonts/a.woff2" passes, while "/etc/x", "a//b", "a/" and "x/../y" fail: the
    // first is absolute and the others have an empty or ".." segment.
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    // The loop runs while start <= size so that the segment after the last slash is checked too; a
    // trailing slash leaves start == size and yields an empty segment.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const auto segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\\') return false;
    }
    return true;
}

// Moving pos past the inserted text keeps a replacement that itself contains `from` from being
// replaced again; for example, replacing "ab" with "xab" in "ab" gives "xab".
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

Result<std::string> readFrontendFile(const FileSet& files, bool devMode, std::string_view name) {
    // Files that isVendoredFrontendFile accepts are never looked up on disk, even in development
    // mode; they fall through to the built-in set.
    if (devMode && !isVendoredFrontendFile(name)) {
        // The name reaches the file system: it must not leave the folder,
        // whatever the caller cleaned before.
        const std::string path = std::string(kFrontendDevFolder) + std::string(name);
        // The path is built before the check so that the error names the full disk path.
        if (!isContainedName(name)) return fail("open {}: invalid name", path);
        return readDiskFile(path);
    }
    // Built-in files are keyed with the folder prefix, so "zuv.css" is looked up as
    // kFrontendFolder followed by "zuv.css"; the found bytes come back as a new string.
    const std::string key = std::string(kFrontendFolder) + std::string(name);
    const auto it = files.find(key);
    if (it == files.end()) return fail("open {}: file does not exist", key);
    return std::string(it->second);
}

std::string_view staticContentType(std::string_view name) {
    struct Suffix {
        std::string_view suffix;
        std::string_view type;
    };
    // Suffixes are matched in table order and with case: "a.woff2" gets font/woff2, while "a.CSS"
    // or any unknown ending falls back to text/plain.
    static constexpr std::array<Suffix, 7> kTypes = {{
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
    }};
    for (const auto& t : kTypes) {
        if (name.ends_with(t.suffix)) return t.type;
    }
    return "text/plain";
}

std::string fillIndexPlaceholders(std::string page, std::string_view token) {
    replaceAll(page, "{{TOKEN}}", token);
    replaceAll(page, "{{VERSION}}", kServiceVersion);
    replaceAll(page, "{{ALLOWED_CHARS}}", kAllowedChars);
    replaceAll(page, "{{TIMEZONES}}", kTimezones);
    return page;
}

void handleIndex(const Server& server, const Request& req, Response& res) {
    // Any other path that reaches this handler gets a 404, so only the exact root serves the page.
    if (req.path != "/") {
        sendTextError(res, "404 page not found", 404);
        return;
    }
    auto page = readFrontendFile(server.frontend(), server.devMode(), "zuv.html");
    if (!page) {
        sendTextError(res, "Failed to load UI: " + page.error().message, 500);
        return;
    }
    // The token goes into the page only for a request that hasValidToken accepts; otherwise
    // {{TOKEN}} is replaced with nothing.
    const std::string_view token = server.hasValidToken(req) ? std::string_view(server.token()) : std::string_view();
    res.status = 200;
    res.setContent(fillIndexPlaceholders(std::move(*page), token), "text/html; charset=utf-8");
    // The audit entry is written only when a logger is set and only after a 200 reply, with the
    // client address taken from the peer's "host:port".
    if (const audit::Logger* logger = server.auditLogger()) {
        logger->LogAPIEvent("/", "GET", network::ExtractClientIP(peerAddress(req)), 200);
    }
}

void handleStatic(const Server& server, const Request& req, Response& res) {
    std::string_view name = req.path;
    if (!name.starts_with(kStaticPrefix)) {
        sendTextError(res, "404 page not found", 404);
        return;
    }
    name.remove_prefix(kStaticPrefix.size());
    // The name is checked here in every mode, not only on the disk path, so a bad name is refused
    // the same way whether files come from disk or from the built-in set.
    if (!isContainedName(name)) {
        sendTextError(res, "404 page not found", 404);
        return;
    }
    auto bytes = readFrontendFile(server.frontend(), server.devMode(), name);
    if (!bytes) {
        // Every failure gets the same 404, so open or read error text never reaches the client.
        sendTextError(res, "404 page not found", 404);
        return;
    }
    res.status = 200;
    res.setContent(*bytes, std::string(staticContentType(name)));
}

void installPages(Server& server) {
    // Both lambdas hold a reference to server, so server must outlive the registered handlers.
    const Server& pages = server;
    server.setIndexHandler(
        [&pages](const Request& req, Response& res) { handleIndex(pages, req, res); });
    server.handle(std::string(kStaticPrefix),
                  [&pages](const Request& req, Response& res) { handleStatic(pages, req, res); });
}

void renderErrorPage(Response& res, std::string_view message, int status) {
    res.status = status;
    res.removeHeader("Content-Type");
    // The message is HTML-escaped before it goes into the document, so it shows as text and not as
    // markup.
    res.setContent(fmt::format(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Authentication Error</title>
</head>
<body style="background:#0d0f14;color:#f0f2f5;font-family:monospace;padding:40px;">
<h2 style="color:#f87171;">❌ Authentication Error</h2>
<p>{}</p>
<p><a href="/" style="color:#cfc205;">Return to ZUV-41</a></p>
</body>
</html>
)",
                                escapeHTML(message)),
                    "text/html; charset=utf-8");
}

Status TemplateSet::load(const Reader& read) {
    // call_once runs the loader once. A failure returns from the lambda normally, so it still
    // counts as done, and later calls only return the stored outcome_.
    std::call_once(once_, [&] {
        struct Source {
            std::string_view file;
            std::string_view name;
        };
        static constexpr std::array<Source, 3> kSources = {{
            {"verify.html", kVerifyTemplate},
            {"register-server.html", kServerRegisterTemplate},
            {"register-identity.html", kIdentityRegisterTemplate},
        }};
        std::array<std::string, kSources.size()> texts;
        // All three files are read before any is parsed; the first read or parse failure stores a
        // wrapped error and leaves templates_ empty and loaded_ false.
        for (std::size_t i = 0; i < kSources.size(); ++i) {
            auto text = read(kSources[i].file);
            if (!text) {
                outcome_ = wrap(fmt::format("failed to load {}", kSources[i].file), text.error());
                return;
            }
            texts[i] = std::move(*text);
        }
        std::map<std::string, Template, std::less<>> parsed;
        for (std::size_t i = 0; i < kSources.size(); ++i) {
            auto tmpl = Template::parse(kSources[i].name, texts[i]);
            if (!tmpl) {
                outcome_ = wrap(fmt::format("failed to parse {}", kSources[i].file), tmpl.error());
                return;
            }
            parsed.emplace(std::string(kSources[i].name), std::move(*tmpl));
        }
        // templates_ is filled before the release store, so a reader whose acquire load sees true
        // also sees the whole map.
        templates_ = std::move(parsed);
        loaded_.store(true, std::memory_order_release);
    });
    return outcome_;
}

Result<std::string> TemplateSet::render(std::string_view name, const TemplateData& data) const {
    // Before a successful load, or after a failed one, every call reports that the templates are
    // not loaded.
    if (!loaded_.load(std::memory_order_acquire)) return fail("template {}: templates are not loaded", name);
    const auto it = templates_.find(name);
    if (it == templates_.end()) return fail("template {}: no such template", name);
    return it->second.render(data);
}

TemplateSet& pageTemplates() {
    // A function-local static, built once on the first call; the language makes that first
    // construction thread-safe.
    static TemplateSet set;
    return set;
}

Status loadTemplates(const Server& server) {
    const FileSet& files = server.frontend();
    const bool devMode = server.devMode();
    return pageTemplates().load(
        [&files, devMode](std::string_view name) { return readFrontendFile(files, devMode, name); });
}

Result<std::string> renderTemplate(std::string_view name, const TemplateData& data) {
    return pageTemplates().render(name, data);
}

}  // namespace zuv41::web::http
