/*
 * Runs the web server frame. It chooses the listen address from the configuration, prints start-up
 * lines and the banner, and builds the route table. It then hands the router to a Transport that
 * serves connections until stop(). serve() calls announce(), which installs the frame's own routes
 * and then the subsystem table, binds the listener with a connection cap under the open-file
 * limit, and runs the transport. stateLock_ and stateChanged_ share the Idle, Listening and Done
 * state between serve(), stop() and waitUntilListening() on different threads; a stop asked for
 * before listening is carried out by markListening().
 */
#include "web/http/server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/log.hpp"
#include "network/client_ip.hpp"
#include "terminal/terminal.hpp"
#include "web/http/json.hpp"
#include "web/http/pages.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::http {
namespace {

constexpr std::string_view kRule =
    "────────────────────────────────────────────────────────────";

// Splits "host:port" or "[host]:port".
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    std::string_view host;
    std::string_view port;
    // Bracketed form: the byte after ']' must be ':', so "[::1]" alone fails, while "[::1]:"
    // passes with an empty port.
    if (addr.starts_with('[')) {
        const auto end = addr.find(']');
        if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return std::nullopt;
        host = addr.substr(1, end - 1);
        port = addr.substr(end + 2);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    } else {
        // Unbracketed form: the last colon splits, and a host still holding a colon is refused, so
        // "::1:80" fails and must be written bracketed; ":9990" gives an empty host.
        const auto colon = addr.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    }
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
}

// A decimal number with an optional sign, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // from_chars accepts a leading '-' but not '+', so '+' is removed by hand; "", "+", trailing
    // text and values outside int64 all give nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every address whose first byte is 127 counts as loopback; b points at four bytes in network
// order.
bool isLoopbackIPv4(const unsigned char* b) { return b[0] == 127; }

std::string dotted(const unsigned char* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

void printLine(std::ostream& out, std::string_view text) {
    out << text << '\n';
}

}  // namespace

std::string getListenAddress(const ServerConfig& config, std::ostream& out) {
    std::int64_t port = config.Port;
    // Port 0 is replaced and reported even when a custom address follows, which does not use the
    // port.
    if (port == 0) {
        out << fmt::format("⚠️  Port was 0, using default port {}\n", kDefaultPort);
        port = kDefaultPort;
    }
    // Precedence: a custom address is taken whole, then external mode binds all IPv4 interfaces,
    // then trust-proxy binds loopback, and otherwise the configured host is used.
    if (!config.CustomAddr.empty()) {
        out << fmt::format("🔍 Using custom address: {}\n", config.CustomAddr);
        return config.CustomAddr;
    }
    std::string addr;
    if (config.Mode == "external") {
        addr = fmt::format("0.0.0.0:{}", port);
        out << fmt::format("🔍 External mode, using: {}\n", addr);
    } else if (config.TrustProxy) {
        addr = fmt::format("127.0.0.1:{}", port);
        out << fmt::format("🔍 Trust proxy mode, using: {}\n", addr);
    } else {
        addr = fmt::format("{}:{}", config.Host, port);
        out << fmt::format("🔍 Internal mode, using: {}\n", addr);
    }
    return addr;
}

std::vector<std::string> getLocalIPs() {
    ifaddrs* list = nullptr;
    // When the list cannot be read, loopback is the only answer.
    if (getifaddrs(&list) != 0) return {"127.0.0.1"};
    // The guard frees the list on every return path.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
    std::vector<std::string> out;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // Entries lacking an address or a netmask are skipped.
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
            if (!isLoopbackIPv4(b)) out.push_back(dotted(b));
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            const auto* b = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
            // An IPv6 entry contributes only when its first twelve bytes equal kMapped; its last
            // four bytes are then listed in dotted form, and every other IPv6 address is left out.
            static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            if (std::memcmp(b, kMapped, sizeof kMapped) == 0 && !isLoopbackIPv4(b + 12)) {
                out.push_back(dotted(b + 12));
            }
        }
    }
    return out;
}

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // ASCII: the named C escapes first, then other control bytes and DEL as lowercase \xNN,
        // and everything else as written.
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += fmt::format("\\x{:02x}", c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence: kept when it decodes and prints, escaped
        // otherwise; a byte that starts no valid sequence is \xNN.
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        std::uint32_t cp = 0;
        // Leads above 0xF4 and sequences cut off by the end of the text are invalid; only the lead
        // byte is then escaped, and the next byte is examined afresh.
        bool valid = length != 0 && c <= 0xF4 && i + length <= text.size();
        if (valid) {
            // 0x7F >> length keeps the lead's payload bits: for the three-byte lead 0xE2, 0xE2 &
            // 0x0F = 0x2.
            cp = c & (0x7F >> length);
            for (int k = 1; k < length && valid; ++k) {
                const auto b = static_cast<unsigned char>(text[i + k]);
                // Each continuation byte must be 10xxxxxx; the loop stops at the first that is
                // not.
                valid = (b & 0xC0) == 0x80;
                cp = (cp << 6) | (b & 0x3F);
            }
            static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            // Overlong forms, values past 0x10FFFF and surrogates are refused, so the bytes C0 80
            // come out as "\xc0\x80", one escape per byte.
            valid = valid && cp >= kMinimum[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!valid) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        const bool printable = !(cp < 0xA1 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                                 cp == 0x2028 || cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) ||
                                 cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF);
        if (printable) {
            out.append(text.substr(i, length));
        } else if (cp <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", cp);
        } else {
            out += fmt::format("\\U{:08x}", cp);
        }
        i += length;
    }
    out += '"';
    return out;
}

// Until setIndexHandler is called, "/" answers the plain-text 404, and the local IPs come from the
// system list.
Server::Server(const FileSet& frontend, bool devMode, const audit::Logger* auditLogger)
    : frontend_(frontend),
      devMode_(devMode),
      auditLogger_(auditLogger),
      out_(&std::cout),
      err_(&std::cerr),
      localIPs_([] { return http::getLocalIPs(); }),
      indexHandler_([](const Request&, Response& res) { sendTextError(res, "404 page not found", 404); }) {}

// stop() only flags and signals; the timer queue is stopped here, while every other member still
// exists.
Server::~Server() {
    stop();
    timers_.stop();
}

void Server::setOutput(std::ostream& out, std::ostream& err) {
    out_ = &out;
    err_ = &err;
}

void Server::setLocalIPsSource(std::function<std::vector<std::string>()> source) {
    localIPs_ = std::move(source);
}

void Server::SetConfig(const ServerConfig& config) {
    config_ = config;
    externalURL_ = config.ExternalURL;
    // The listen address is fixed here, and its choice is printed on out_, so setOutput must come
    // first.
    listenAddr_ = getListenAddress(config, *out_);
}

void Server::SetToken(std::string token) { token_ = std::move(token); }

void Server::SetBaseURL(std::string url) { baseURL_ = std::move(url); }

// The copy is taken under the lock, and the lock is released before requestHostObserver_ is
// called, when set.
std::string Server::requestHost() const {
    std::string host;
    {
        std::lock_guard lock(requestHostLock_);
        host = requestHost_;
    }
    if (requestHostObserver_) requestHostObserver_();
    return host;
}

void Server::setRequestHost(std::string host) {
    std::lock_guard lock(requestHostLock_);
    requestHost_ = std::move(host);
}

std::vector<std::string> Server::getLocalIPs() const { return localIPs_(); }

// Precedence: the external URL, then a URL given to SetBaseURL, then one derived from the latest
// request host.
std::string Server::getBaseURL() const {
    if (!externalURL_.empty()) return externalURL_;
    if (!baseURL_.empty()) return baseURL_;
    return baseURLFor(requestHost());
}

std::string Server::baseURLFor(std::string_view host) const {
    if (!externalURL_.empty()) return externalURL_;
    if (!baseURL_.empty()) return baseURL_;
    if (!host.empty()) {
        if (host.starts_with("http://") || host.starts_with("https://")) return std::string(host);
        return "http://" + std::string(host);
    }
    // With no host known, external mode takes the first local address other than the loopback
    // forms, with the configured port; everything else falls back to 127.0.0.1.
    if (config_.Mode == "external") {
        for (const auto& ip : getLocalIPs()) {
            if (ip != "127.0.0.1" && ip != "::1") return fmt::format("http://{}:{}", ip, config_.Port);
        }
    }
    return fmt::format("http://127.0.0.1:{}", config_.Port);
}

bool Server::hasValidToken(const Request& req) const {
    // A non-empty query parameter wins, so a wrong token parameter is not rescued by a correct
    // header.
    std::string candidate = req.param("token");
    if (candidate.empty()) candidate = req.header("X-Access-Token");
    // The length check comes first because CRYPTO_memcmp compares a fixed count; an empty
    // candidate is refused, so an empty configured token admits no request.
    if (candidate.empty() || candidate.size() != token_.size()) return false;
    return CRYPTO_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

bool Server::admitToken(const Request& req, Response& res) const {
    if (hasValidToken(req)) return true;
    sendAPIError(res, "Unauthorized", 401);
    if (auditLogger_ != nullptr) {
        // Only refusals are audited, with the client address taken from the connection's peer.
        auditLogger_->LogAPIEvent(req.path, req.method, network::ExtractClientIP(peerAddress(req)), 401);
    }
    return false;
}

Route Server::requireToken(Route next) const {
    Route guarded = std::move(next);
    // The transport asks before it reads the body; a handler called
    // directly checks again.
    guarded.admit = [this](const Request& req, Response& res) { return admitToken(req, res); };
    // Each handler kind that is set is wrapped to check again, so a direct call still refuses
    // without the token; after admission the check simply passes a second time.
    if (guarded.handler) {
        guarded.handler = [this, inner = std::move(guarded.handler)](const Request& req, Response& res) {
            if (admitToken(req, res)) inner(req, res);
        };
    }
    if (guarded.async) {
        guarded.async = [this, inner = std::move(guarded.async)](const Request& req,
                                                                 Response& res) -> boost::asio::awaitable<void> {
            // The inner coroutine is awaited only after the check passes; a refused request
            // returns with the 401 already set.
            if (admitToken(req, res)) co_await inner(req, res);
        };
    }
    return guarded;
}

void Server::handleHealth(const Request&, Response& res) const {
    // The probe's body never changes: it is encoded once.
    static const std::string encoded = [] {
        Json body = Json::object();
        body["status"] = "ok";
        body["version"] = kServiceVersion;
        return encodeAPIBody(body);
    }();
    sendEncodedAPIResponse(res, encoded, 200);
}

void Server::handleServerApprove(const Request&, Response& res) const {
    sendAPIError(res, "Use /api/identity/register for server registration", 400);
}

void Server::handle(std::string pattern, Route route) {
    // Outside the route table install every pattern is remembered; during it, a remembered pattern
    // is skipped, so an earlier binding keeps its handler. registerRoutes binds the frame's own
    // routes on the router directly, without this check.
    if (installingTable_) {
        if (boundBeforeStart_.contains(pattern)) return;
    } else {
        boundBeforeStart_.insert(pattern);
    }
    router_.handle(std::move(pattern), std::move(route));
}

void Server::setIndexHandler(Handler handler) { indexHandler_ = std::move(handler); }

void Server::registerRoutes() {
    // The lambda reads indexHandler_ on each request, so a later setIndexHandler still takes
    // effect.
    router_.handle("/", [this](const Request& req, Response& res) { indexHandler_(req, res); });
    router_.handle("/api/server/approve", [this](const Request& req, Response& res) {
        handleServerApprove(req, res);
    });
    router_.handle("/health",
                   [this](const Request& req, Response& res) { handleHealth(req, res); });
    // The flag is true only around the subsystem table, marking its handle() calls as the ones
    // that yield to earlier bindings.
    installingTable_ = true;
    if (routeTable_) routeTable_(*this);
    installingTable_ = false;
}

void Server::printEndpointList() const {
    // The endpoint list is fixed text, not read from the router; {:<37} pads each path so the
    // descriptions line up.
    auto post = [](std::string_view path, std::string_view what) {
        return fmt::format("   POST {:<37} - {}", path, what);
    };
    std::ostream& out = *out_;
    printLine(out, "");
    printLine(out, "📋 Registered API endpoints:");
    printLine(out, "   PROOF-BASED (ZERO-KNOWLEDGE):");
    printLine(out, post("/api/generate-with-proof", "Generate wallet mnemonic from proof"));
    printLine(out, post("/api/get-base-mnemonic-with-proof", "Get base identity mnemonic from proof (stores in session)"));
    printLine(out, post("/api/identity/from-mnemonic", "Get identity from session + index"));
    printLine(out, "");
    printLine(out, "   LEGACY (DIRECT SECRET - DEPRECATED):");
    printLine(out, post("/api/get-base-mnemonic", "Get base identity mnemonic (direct)"));
    printLine(out, post("/api/server/generate", "Generate wallet mnemonic (direct)"));
    printLine(out, "");
}

void Server::displayServerInfo() const {
    using namespace terminal;
    const std::vector<std::string> ips = getLocalIPs();
    const bool exposed = listenAddr_.find("0.0.0.0") != std::string::npos ||
                         listenAddr_.find("127.0.0.1") == std::string::npos;
    std::int64_t port = config_.Port;
    // A parseable port in the listen address wins over the configured one, so a custom address
    // shows its own port; 0 becomes the default.
    if (auto parts = splitHostPort(listenAddr_); parts && !parts->second.empty()) {
        if (auto n = parseDecimal(parts->second)) port = *n;
    }
    if (port == 0) port = kDefaultPort;

    std::string text;
    auto line = [&text](std::string_view s) {
        text += s;
        text += '\n';
    };
    line("");
    text += fmt::format("{}🌐 WEB GUI STARTED\n{}", ColorCyan, ColorReset);
    line(kRule);
    text += fmt::format("   📍 Listening on: {}\n", listenAddr_);
    if (devMode_) {
        text += fmt::format("{}   🛠️  DEVELOPMENT MODE - serving frontend from disk\n{}", ColorYellow, ColorReset);
    }
    line("   🔗 Access URLs (with token):");
    // Per-interface URLs appear only when exposed; the loopback URLs are always printed, and every
    // URL carries the token in the clear.
    if (exposed) {
        for (const auto& ip : ips) {
            if (ip == "127.0.0.1" || ip == "::1") continue;
            text += fmt::format("      • http://{}:{}/?token={}\n", ip, port, token_);
        }
    }
    text += fmt::format("      • http://127.0.0.1:{}/?token={}\n", port, token_);
    text += fmt::format("      • http://localhost:{}/?token={}\n", port, token_);
    if (!externalURL_.empty()) text += fmt::format("      • {}/?token={}\n", externalURL_, token_);

    line("");
    text += fmt::format("{}   🔧 Server Management APIs:\n{}", ColorGreen, ColorReset);
    // Each row holds method, path and description; the method is padded to five columns.
    static constexpr std::string_view kApis[][3] = {
        {"POST", "/api/generate-with-proof", "Generate wallet mnemonic (ZERO-KNOWLEDGE)"},
        {"POST", "/api/get-base-mnemonic-with-proof", "Get base identity mnemonic (stored in session)"},
        {"POST", "/api/identity/from-mnemonic", "Get identity from session + index"},
        {"POST", "/api/auth/init", "Initiate browser auth"},
        {"GET", "/api/auth/status", "Check auth status"},
        {"GET", "/api/auth/result", "Get auth result"},
        {"POST", "/api/auth/approve", "Approve auth (browser)"},
        {"POST", "/api/server/setup", "Server setup"},
        {"GET", "/api/server/token", "Get bootstrap token"},
        {"POST", "/api/server/bootstrap", "Bootstrap server"},
        {"POST", "/api/server/heartbeat", "Server heartbeat"},
        {"GET", "/register-server", "Server registration page"},
    };
    for (const auto& api : kApis) text += fmt::format("      • {:<5}{:<37} - {}\n", api[0], api[1], api[2]);
    line("");

    // Behind a trusted proxy, no warning is printed even when exposed.
    if (exposed && !config_.TrustProxy) {
        line("");
        text += fmt::format("{}    ⚠️ SECURITY WARNING: External access enabled!\n{}", ColorRed, ColorReset);
        line("      • Use firewall rules to restrict access");
        line("      • Consider using HTTPS in production");
        line("");
    }

    line(kRule);
    line("");
    line("   📋 Copy the URL above and open in your browser");
    line("      Press Ctrl+C to exit the server");
    line("");
    *out_ << text;
    out_->flush();
}

Status Server::bindListener(int& port) {
    auto parts = splitHostPort(listenAddr_);
    // The errors follow the listen message forms: no port separator, a non-numeric port, or one
    // outside 0-65535. An empty port binds as 0.
    if (!parts) return fail("listen tcp: address {}: missing port in address", listenAddr_);
    auto [host, portText] = std::move(*parts);
    std::int64_t wanted = 0;
    if (!portText.empty()) {
        auto n = parseDecimal(portText);
        if (!n) return fail("listen tcp: lookup tcp/{}: unknown port", portText);
        if (*n < 0 || *n > 65535) return fail("listen tcp: address {}: invalid port", *n);
        wanted = *n;
    }
    // An empty host, as in ":9990", binds all IPv4 interfaces.
    if (host.empty()) host = "0.0.0.0";

    // The connection cap stays below the file limit, raised as far as the
    // system lets this process.
    TransportLimits limits = limits_;
    const std::size_t files = raiseOpenFileLimit();
    // A result of 0 from raiseOpenFileLimit leaves the configured cap unchanged.
    if (files > 0) {
        // Above twice the reserve, the reserve is kept free; otherwise the limit is halved. For
        // example, 1024 gives 768 and 300 gives 150.
        const std::size_t usable = files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
        limits.maxConnections = std::min(limits.maxConnections, usable);
    }
    // The transport is created only here, after announce() has filled the router.
    transport_ = std::make_unique<Transport>(router_, pool_, limits);
    auto bound = transport_->bind(host, static_cast<int>(wanted));
    if (!bound) return fail("listen tcp {}: {}", listenAddr_, bound.error().message);
    port = *bound;
    return {};
}

void Server::markListening() {
    std::lock_guard lock(stateLock_);
    state_ = State::Listening;
    stateChanged_.notify_all();
    // A stop() that came during binding found the state not yet Listening and only set the flag;
    // it is acted on here under the same lock, so it is not lost.
    if (stopRequested_) transport_->stop();
}

void Server::announce() {
    std::ostream& out = *out_;
    out << fmt::format("🔍 DEBUG - listenAddr before server start: {}\n", quoteText(listenAddr_));
    out << fmt::format("🔍 DEBUG - config.Port: {}\n", config_.Port);
    out << fmt::format("🔍 DEBUG - config.Mode: {}\n", config_.Mode);
    out << fmt::format("🔍 DEBUG - config.CustomAddr: {}\n", quoteText(config_.CustomAddr));
    out << fmt::format("🔍 DEBUG - externalURL: {}\n", quoteText(externalURL_));
    // The listen address is empty only when SetConfig was never called; the default is then
    // forced.
    if (listenAddr_.empty()) {
        out << "⚠️  WARNING: listenAddr is empty, forcing to 0.0.0.0:9990\n";
        listenAddr_ = "0.0.0.0:9990";
    }

    // Routes are installed only here, so handle() calls made before serve() are the ones recorded
    // as bound before Start.
    registerRoutes();
    printEndpointList();
    displayServerInfo();

    out << fmt::format("🚀 Starting HTTP server on {}\n", listenAddr_);
    out.flush();
    if (auditLogger_ != nullptr) {
        auditLogger_->LogSystemEvent("WEB_SERVER_START", "ZUV-41 web server starting",
                                     fmt::format("addr={}, mode={}, external={}", listenAddr_, config_.Mode,
                                                 externalURL_));
    }
}

Status Server::serve() {
    announce();
    // finish records the port unless it is -1, moves to Done and wakes the waiters, on both the
    // failure and the normal path.
    auto finish = [this](int port) {
        std::lock_guard lock(stateLock_);
        if (port >= 0) boundPort_ = port;
        state_ = State::Done;
        stateChanged_.notify_all();
    };
    int port = -1;
    if (auto st = bindListener(port); !st) {
        // On a bind failure, waiters see Done with boundPort_ still -1.
        finish(-1);
        return st;
    }
    {
        std::lock_guard lock(stateLock_);
        // The port is recorded before the state turns Listening, so a woken waiter reads it.
        boundPort_ = port;
    }
    markListening();
    transport_->run();
    // The work still on the pool finishes before the connections it would
    // resume go away with the transport.
    pool_.stop();
    finish(port);
    return {};
}

void Server::stop() {
    std::lock_guard lock(stateLock_);
    // Repeated calls do nothing; before listening only the flag is set, and after Done the flag
    // changes nothing.
    if (stopRequested_) return;
    stopRequested_ = true;
    if (state_ == State::Listening) transport_->stop();
}

int Server::waitUntilListening() {
    std::unique_lock lock(stateLock_);
    // Returns as soon as the state leaves Idle, with whatever port has been recorded by then.
    stateChanged_.wait(lock, [&] { return state_ != State::Idle; });
    return boundPort_;
}

void Server::Start() {
    if (auto st = serve(); !st) {
        *err_ << fmt::format("❌ Server error: {}\n", st.error().message);
        err_->flush();
        std::cout.flush();
        // Every C stdio stream is flushed as well, since _Exit runs no destructors or atexit
        // handlers.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

}  // namespace zuv41::web::http
