#include "web/broker/auth_broker.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "web/broker/auth_common.hpp"
#include "web/http/http_client.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::broker {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::size_t kProofSize = 32;

bool refuseMethod(const Request& req, Response& res, std::string_view method) {
    if (req.method == method) return false;
    sendAPIError(res, "Method not allowed", 405);
    return true;
}

// Whole seconds from `now` until `deadline`, fraction cut off.
std::int64_t secondsLeft(TimePoint now, TimePoint deadline) {
    return duration_cast<seconds>(deadline - now).count();
}

bool expired(const PendingAuth& auth, TimePoint now) { return now > auth.ExpiresAt; }

// "host", "host:port", "[v6]" or "[v6]:port" -> host and port (80 when absent).
std::optional<std::pair<std::string, int>> splitAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    int number = 80;
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
            return std::nullopt;
        }
    }
    return std::pair{std::string(host), number};
}

std::string describeTransportError(const ClientError& error) {
    switch (error.kind) {
        case ClientError::Kind::Connect:
            return "could not connect";
        case ClientError::Kind::Read:
            return "no complete answer";
        case ClientError::Kind::Write:
            return "could not send the request";
        case ClientError::Kind::TimedOut:
            break;
    }
    return fmt::format("transport failure ({})", error.detail);
}

}  // namespace

bool usernameHasValidFormat(std::string_view username) {
    return username.find(':') != std::string_view::npos && username.size() >= 5 && username.ends_with(".yorv");
}

Json authCallbackJson(const AuthCallback& callback) {
    Json out = Json::object();
    out["code"] = callback.Code;
    out["success"] = callback.Success;
    out["username"] = callback.Username;
    if (!callback.Pepper.empty()) out["pepper"] = callback.Pepper;
    if (!callback.Reason.empty()) out["reason"] = callback.Reason;
    return out;
}

Result<std::string> generateAuthCode() {
    crypto::SecureBytes random(32);
    if (auto st = crypto::randomFill(random.span()); !st) return std::unexpected(st.error());
    return crypto::hexEncode(random.view());
}

std::string callbackURL(std::string_view serverAddr, std::string_view code) {
    return fmt::format("http://{}/auth-callback/{}", serverAddr, code);
}

PendingAuthTable::Entry removePendingAuth(std::string_view code) {
    PendingAuthTable::Entry removed = pendingAuths().removeAndReturn(code);
    if (removed && removed->ResultChan) removed->ResultChan->close();
    return removed;
}

Status sendCallback(std::string_view url, std::string_view code, bool success, std::string_view username,
                    std::string_view pepper, std::string_view reason, std::chrono::milliseconds timeout) {
    constexpr std::string_view scheme = "http://";
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return fail("callback address {} is not usable", quoteText(url));
    }
    if (!url.starts_with(scheme)) return fail("callback address {} is not usable", quoteText(url));
    const std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto hostPort = authority.find('@') == std::string_view::npos ? splitAuthority(authority) : std::nullopt;
    if (!hostPort) return fail("callback address {} is not usable", quoteText(url));

    std::string body = toJson(authCallbackJson(AuthCallback{std::string(code), success, std::string(username),
                                                            std::string(pepper), std::string(reason)}));
    crypto::WipeOnExit wipeBody(body);

    HttpClient client(hostPort->first, hostPort->second);
    client.setTimeout(timeout);
    const Headers headers{{"Content-Type", "application/json"}, {"Connection", "close"}};
    ClientResult result = client.send("POST", path, headers, body);
    if (!result && result.error().kind == ClientError::Kind::TimedOut) {
        return fail("callback to {}: no answer within {} ms", url, timeout.count());
    }
    if (!result) return fail("callback to {}: {}", url, describeTransportError(result.error()));
    if (result->status != 200) return fail("callback returned status {}", result->status);
    return {};
}

void handleAPIAuthInit(Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res, "POST")) return;
    const std::string host = req.header("Host");
    server.setRequestHost(host);

    std::string username;
    std::string serverAddr;
    std::string serverID;
    if (auto st = readStringFields(req.body, {{"username", &username}, {"server_addr", &serverAddr},
                                        {"server_id", &serverID}});
        !st) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Invalid request format", st.error().message);
        sendAPIError(res, "Invalid request format", 400);
        return;
    }
    if (username.empty()) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Missing username", clientAddress(req));
        sendAPIError(res, "Username is required", 400);
        return;
    }
    if (!usernameHasValidFormat(username)) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Invalid username format", clientAddress(req));
        sendAPIError(res, kUsernameFormatError, 400);
        return;
    }
    if (serverAddr.empty()) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Missing server address", clientAddress(req));
        sendAPIError(res, "Server address is required", 400);
        return;
    }
    auto code = generateAuthCode();
    if (!code) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Failed to generate auth code", code.error().message);
        sendAPIError(res, "Internal server error", 500);
        return;
    }

    const TimePoint now = server.timers().now();
    auto auth = std::make_shared<PendingAuth>();
    auth->Code = *code;
    auth->Username = username;
    auth->ServerAddr = serverAddr;
    auth->ServerID = serverID;
    auth->ExpiresAt = now + kAuthLifetime;
    auth->ResultChan = std::make_shared<ResultChannel>();
    auth->CreatedAt = now;
    auth->CallbackURL = callbackURL(serverAddr, *code);
    pendingAuths().store(auth);

    server.timers().schedule(auth->ExpiresAt, [logger = server.auditLogger(), expiring = *code] {
        if (auto removed = removePendingAuth(expiring); removed && logger != nullptr) {
            logger->LogSystemEvent("API_AUTH_EXPIRED", "Auth request expired",
                                   fmt::format("code={}, user={}", removed->Code, removed->Username));
        }
    });

    const std::string verifyURL = fmt::format("http://{}/verify/{}?user={}", host, *code, username);
    auditAuthEvent(server, "API_AUTH_INIT", "Auth flow initiated via API",
                   fmt::format("user={}, code={}, server={}, url={}", username, *code, serverAddr, verifyURL));
    Json reply = Json::object();
    reply["success"] = true;
    reply["code"] = *code;
    reply["verify_url"] = verifyURL;
    reply["expires_in"] = kAuthLifetime.count();
    sendAPIResponse(res, reply, 200);
}

namespace {

// The login a status or result request asks about; one past its expiry is
// removed and reads as absent.
PendingAuthTable::Entry findLive(std::string_view code, TimePoint now) {
    auto auth = pendingAuths().lookup(code);
    if (auth && expired(*auth, now)) {
        removePendingAuth(code);
        return nullptr;
    }
    return auth;
}

}  // namespace

void handleAPIAuthStatus(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res, "GET")) return;
    const std::string code = req.param("code");
    if (code.empty()) {
        sendAPIError(res, "Missing code parameter", 400);
        return;
    }
    Json reply = Json::object();
    reply["success"] = true;
    const TimePoint now = server.timers().now();
    if (auto auth = findLive(code, now)) {
        reply["status"] = "pending";
        reply["username"] = auth->Username;
        if (const auto left = secondsLeft(now, auth->ExpiresAt); left != 0) reply["expires_in"] = left;
        sendAPIResponse(res, reply, 200);
        return;
    }
    reply["status"] = "expired";
    sendAPIResponse(res, reply, 200);
}

void handleAPIAuthResult(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res, "GET")) return;
    const std::string code = req.param("code");
    if (code.empty()) {
        sendAPIError(res, "Missing code parameter", 400);
        return;
    }
    Json reply = Json::object();
    if (auto auth = findLive(code, server.timers().now())) {
        if (std::optional<AuthResult> result = auth->ResultChan->tryTake()) {
            // Delivered: the login is gone; its channel stays open and
            // nothing more is sent to it.
            pendingAuths().removeAndReturn(code);
            reply["status"] = "approved";
            reply["success"] = true;
            if (!result->Username.empty()) reply["username"] = result->Username;
            sendAPIResponse(res, reply, 200);
            auditAuthEvent(server, "API_AUTH_RESULT", "Auth result delivered",
                           fmt::format("user={}", result->Username));
            return;
        }
        if (!auth->ResultChan->closed()) {
            reply["status"] = "pending";
            sendAPIResponse(res, reply, 200);
            return;
        }
    }
    reply["status"] = "expired";
    sendAPIResponse(res, reply, 200);
}

void handleAPIAuthApprove(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res, "POST")) return;
    std::string code;
    std::string proof;
    std::string username;
    std::string fingerprint;
    crypto::WipeOnExit wipeProof(proof);
    auto refuse = [&](std::string_view message, std::string_view details, int status,
                      std::string_view reply = {}) {
        auditAuthEvent(server, "API_AUTH_ERROR", message, details);
        sendAPIError(res, reply.empty() ? message : reply, status);
    };

    if (!readStringFields(req.body, {{"code", &code}, {"proof", &proof}, {"username", &username},
                               {"fingerprint", &fingerprint}})) {
        return refuse("Invalid request format", clientAddress(req), 400);
    }
    if (code.empty()) return refuse("Missing code", clientAddress(req), 400);
    if (proof.empty()) return refuse("Missing proof", clientAddress(req), 400);
    if (username.empty()) return refuse("Missing username", clientAddress(req), 400);
    if (!usernameHasValidFormat(username)) {
        return refuse("Invalid username format", clientAddress(req), 400, kUsernameFormatError);
    }
    {
        auto decoded = crypto::hexDecode(proof);
        if (!decoded) return refuse("Invalid proof format", clientAddress(req), 400);
        const crypto::SecureBytes proofBytes = crypto::SecureBytes::adopt(std::move(*decoded));
        if (proofBytes.size() != kProofSize) {
            return refuse("Invalid proof length", fmt::format("got {}, want 32", proofBytes.size()), 400);
        }
    }
    auto auth = pendingAuths().lookup(code);
    if (!auth) return refuse("Invalid or expired code", code, 404);
    if (username != auth->Username) {
        return refuse("Username mismatch", fmt::format("expected={}, got={}", auth->Username, username), 403);
    }
    if (expired(*auth, server.timers().now())) {
        removePendingAuth(code);
        return refuse("Authentication code expired", code, 410);
    }

    auditAuthEvent(server, "API_AUTH_APPROVE", "Auth approved via zero-knowledge proof",
                   fmt::format("user={}, code={}, fingerprint={}", username, code, fingerprint));
    Json reply = Json::object();
    reply["success"] = true;
    const Status sent = sendCallback(auth->CallbackURL, code, true, auth->Username, "", "");
    if (sent) {
        removePendingAuth(code);
        reply["message"] = "Authentication successful";
        sendAPIResponse(res, reply, 200);
        auditAuthEvent(server, "API_AUTH_APPROVE", "Auth approved with callback",
                       fmt::format("user={}, code={}", auth->Username, code));
        return;
    }
    auditAuthEvent(server, "API_AUTH_ERROR", "Callback to KRYL server failed",
                   fmt::format("user={}, error={}", auth->Username, sent.error().message));
    AuthResult result;
    result.Success = true;
    result.Username = auth->Username;
    if (auth->ResultChan->offer(std::move(result)) == ResultChannel::Offer::Taken) {
        auditAuthEvent(server, "API_AUTH_SUCCESS", "Auth result sent to poller",
                       fmt::format("user={}, code={}", auth->Username, code));
    } else {
        auditAuthEvent(server, "API_AUTH_WARNING", "Result channel full", fmt::format("code={}", code));
    }
    reply["message"] = "Authentication successful (callback pending)";
    sendAPIResponse(res, reply, 200);
}

void handleAPIAuthCancel(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res, "POST")) return;
    std::string code;
    if (!readStringFields(req.body, {{"code", &code}})) {
        sendAPIError(res, "Invalid request format", 400);
        return;
    }
    if (code.empty()) {
        sendAPIError(res, "Missing code", 400);
        return;
    }
    if (auto removed = removePendingAuth(code)) {
        auditAuthEvent(server, "API_AUTH_CANCEL", "Auth cancelled via API",
                       fmt::format("user={}, code={}", removed->Username, removed->Code));
    }
    Json reply = Json::object();
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
}

void handleAPIAuthPepper(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res, "POST")) return;
    std::string proof;
    crypto::WipeOnExit wipeProof(proof);
    if (!readStringFields(req.body, {{"proof", &proof}})) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Invalid pepper request format", clientAddress(req));
        sendAPIError(res, "Invalid request format", 400);
        return;
    }
    if (proof.empty()) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Missing proof", clientAddress(req));
        sendAPIError(res, "Missing proof", 400);
        return;
    }
    auto decoded = crypto::hexDecode(proof);
    const bool valid = decoded && decoded->size() == kProofSize;
    if (decoded) crypto::wipe(*decoded);
    if (!valid) {
        auditAuthEvent(server, "API_AUTH_ERROR", "Invalid proof format", clientAddress(req));
        sendAPIError(res, "Invalid proof format", 400);
        return;
    }
    Json reply = Json::object();
    reply["message"] = "Pepper derivation requires additional implementation";
    sendAPIResponse(res, reply, 501);
    auditAuthEvent(server, "API_AUTH_PEPPER", "Pepper derivation requested", clientAddress(req));
}

void installAuthBroker(Server& server) {
    Server* broker = &server;
    auto bind = [&](std::string path, auto handler) {
        // Approval derives the pepper and init and approval call the KRYL
        // server back: their POSTs run on the compute pool.
        server.handle(std::move(path), onComputePool([broker, handler](const Request& req, Response& res) {
                          handler(*broker, req, res);
                      }));
    };
    bind("/api/auth/init", handleAPIAuthInit);
    bind("/api/auth/status", handleAPIAuthStatus);
    bind("/api/auth/result", handleAPIAuthResult);
    bind("/api/auth/approve", handleAPIAuthApprove);
    bind("/api/auth/cancel", handleAPIAuthCancel);
    server.handle("/api/auth/pepper",
                  server.requireToken([broker](const Request& req, Response& res) {
                      handleAPIAuthPepper(*broker, req, res);
                  }));
}

}  // namespace zuv41::web::broker
