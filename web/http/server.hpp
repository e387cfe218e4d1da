#pragma once
// The web server frame: configuration, listen address, base URL, the access
// token guard, the route table, the start-up banner and the health probe.
//
// One Server per process: built with NewServer (web/service.hpp), configured with SetConfig,
// SetToken and at most one SetBaseURL, then Start serves until the process
// ends. After Start every field is read-only except the request host, which
// the Server's own lock guards. Connections are served by the transport
// (web/http/transport.hpp) as coroutines, none of them on a thread of its own.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.hpp"
#include "pkg/shared/base/result.hpp"
#include "web/http/compute_pool.hpp"
#include "web/http/request.hpp"
#include "web/http/router.hpp"
#include "web/http/timer_queue.hpp"
#include "web/http/transport.hpp"

namespace zuv41::web::http {

inline constexpr std::int64_t kDefaultPort = 9990;
inline constexpr std::string_view kServiceVersion = "2.0.0";

// Connections open at once, unless the process's file limit is lower.
inline constexpr std::size_t kMaxConnections = 50'000;
// Descriptors kept free of connections for files, logs and callbacks.
inline constexpr std::size_t kReservedDescriptors = 256;

// Filled by the entry from the command line; read-only once set.
struct ServerConfig {
    std::int64_t Port = 0;     // always 9990
    std::string Host;          // always "127.0.0.1"
    std::string Mode;          // "external" or "internal"
    bool TrustProxy = false;   // --trust-proxy
    std::string CustomAddr;    // --listen, "" when absent
    std::string ExternalURL;   // --external-url, "" when absent
};

// The page files built into the program, by name ("frontend/zuv.html").
using FileSet = std::map<std::string, std::string_view, std::less<>>;

// The listen address for a configuration; reports its choice on `out`.
[[nodiscard]] std::string getListenAddress(const ServerConfig& config, std::ostream& out);

// The machine's non-loopback IPv4 addresses in dotted form, in the order the
// system lists them; "127.0.0.1" alone when the list cannot be read.
[[nodiscard]] std::vector<std::string> getLocalIPs();

// A text in double quotes with backslash escapes for '"', '\\' and
// characters that do not print.
[[nodiscard]] std::string quoteText(std::string_view text);

// The peer address of a request's connection, "host:port" ("[v6]:port").
[[nodiscard]] std::string peerAddress(const Request& req);

class Server {
public:
    // Use NewServer. The file set and the logger (may be null) must outlive
    // the Server.
    Server(const FileSet& frontend, bool devMode, const audit::Logger* auditLogger);
    // Stops serving; a thread running serve() must have returned first.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Where start-up lines (out) and the fatal serving error (err) go;
    // standard output and standard error unless set. Call before SetConfig.
    void setOutput(std::ostream& out, std::ostream& err);
    // The transport's limits and deadlines (tests shorten them). Call before
    // Start.
    void setTransportLimits(const TransportLimits& limits) { limits_ = limits; }
    // Where getLocalIPs takes the machine's addresses from.
    void setLocalIPsSource(std::function<std::vector<std::string>()> source);

    void SetConfig(const ServerConfig& config);
    void SetToken(std::string token);
    void SetBaseURL(std::string url);

    // Prints the start-up lines and the banner and serves. Returns only
    // after stop(); when serving fails it prints "❌ Server error: ..." on
    // the error stream and ends the process with status 1.
    void Start();

    // Steps before binding: the debug lines, the route table, the endpoint
    // list, the banner, the listener's limits, the start line and the
    // WEB_SERVER_START event. serve() begins with it.
    void announce();

    // Start without the exit: the serving error comes back instead.
    // Returns success after stop().
    Status serve();
    // Ends serving: the listener closes, and serve() returns once every
    // connection has ended. Safe from any thread, before or during serve().
    void stop();
    // Waits until serve() listens and gives the bound port, or -1 when
    // serve() failed or stopped first.
    int waitUntilListening();

    // Binds a route in addition to the route table (tests, and routes
    // whose handlers live elsewhere). Call before Start. A pattern bound
    // here before Start keeps its handler: the subsystems that the route
    // table installs at Start do not replace it.
    void handle(std::string pattern, Route route);
    // The handler of "/": every path no other route claims reaches it.
    // Until the pages are set up it answers the plain-text 404 for every
    // path. Set before Start.
    void setIndexHandler(Handler handler);
    // The subsystems' routes, installed at Start after the frame's own
    // (web/service.hpp sets them). Set before Start.
    void setRouteTable(std::function<void(Server&)> install) { routeTable_ = std::move(install); }

    [[nodiscard]] std::string getBaseURL() const;
    [[nodiscard]] std::vector<std::string> getLocalIPs() const;
    [[nodiscard]] bool hasValidToken(const Request& req) const;
    // The guard of the protected routes: runs `next` only for a request
    // carrying the access token; answers 401 otherwise, before the body is
    // read.
    [[nodiscard]] Route requireToken(Route next) const;
    void displayServerInfo() const;

    void handleHealth(const Request& req, Response& res) const;
    void handleServerApprove(const Request& req, Response& res) const;

    // The Host header of the latest request that recorded it.
    [[nodiscard]] std::string requestHost() const;
    void setRequestHost(std::string host);

    [[nodiscard]] const FileSet& frontend() const { return frontend_; }
    [[nodiscard]] bool devMode() const { return devMode_; }
    [[nodiscard]] const audit::Logger* auditLogger() const { return auditLogger_; }
    [[nodiscard]] const std::string& token() const { return token_; }
    [[nodiscard]] const ServerConfig& config() const { return config_; }
    [[nodiscard]] const std::string& baseURL() const { return baseURL_; }
    [[nodiscard]] const std::string& externalURL() const { return externalURL_; }
    [[nodiscard]] const std::string& listenAddr() const { return listenAddr_; }

    // The pool the memory-hard derivations run on.
    [[nodiscard]] ComputePool& computePool() const { return pool_; }

    // The one-shot timers of the subsystems (pending-login expiry and the
    // like) and the clock they and the handlers read; tests replace the
    // clock before Start. Stopped when the Server is destroyed.
    [[nodiscard]] TimerQueue& timers() const { return timers_; }

private:
    void registerRoutes();
    void printEndpointList() const;
    Status bindListener(int& port);
    void markListening();
    // Answers 401 and audits it; false then.
    bool admitToken(const Request& req, Response& res) const;

    const FileSet& frontend_;
    const bool devMode_;
    const audit::Logger* const auditLogger_;
    std::string baseURL_;
    std::string externalURL_;
    std::string listenAddr_;
    std::string token_;
    ServerConfig config_;

    mutable std::mutex requestHostLock_;
    std::string requestHost_;

    std::ostream* out_;
    std::ostream* err_;
    std::function<std::vector<std::string>()> localIPs_;

    Router router_;
    std::set<std::string, std::less<>> boundBeforeStart_;
    bool installingTable_ = false;
    Handler indexHandler_;
    std::function<void(Server&)> routeTable_;
    TransportLimits limits_;
    // Stopped before the transport goes: its work resumes connections.
    mutable ComputePool pool_;
    std::unique_ptr<Transport> transport_;

    // Listening state, for stop() and waitUntilListening().
    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    enum class State { Idle, Listening, Done } state_ = State::Idle;
    bool stopRequested_ = false;
    int boundPort_ = -1;

    // Last, so that it stops before anything its entries may use goes away.
    mutable TimerQueue timers_;
};

}  // namespace zuv41::web::http
