/*
 * Implements the HTTP endpoints of a login broker around the shared `pendingAuths()` table, keyed
 * by a random hex code. Init checks the request, stores a pending login with an expiry, a result
 * channel and a callback URL built from the given server address, and schedules a timer to remove
 * it. Status and result look the code up, and approve checks the request and posts a JSON callback
 * to that URL. When the callback fails, approve offers the outcome on the login's result channel
 * for a later result poll. Expiry is checked on each lookup as well as by the timer, so whichever
 * acts first removes the login and the other finds nothing.
 */
#include "web/broker/auth_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "web/broker/auth_common.hpp"
#include "web/http/http_client.hpp"
#include "web/http/pending_limit.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::broker {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Size in bytes that a decoded proof must have; as hex text this is 64 digits.
constexpr std::size_t kProofSize = 32;

// Returns true once it has already answered 405, so callers just return; for example, a GET to a
// POST endpoint gets {"error": "Method not allowed"}.
bool refuseMethod(const Request& req, Response& res, std::string_view method) {
    if (req.method == method) return false;
    sendAPIError(res, "Method not allowed", 405);
    return true;
}

// Whole seconds from `now` until `deadline`, fraction cut off.
std::int64_t secondsLeft(TimePoint now, TimePoint deadline) {
    // duration_cast truncates toward zero, so 299.9 s left gives 299, and 0.5 s past the deadline
    // gives 0 rather than -1.
    return duration_cast<seconds>(deadline - now).count();
}

// Strictly later: at exactly ExpiresAt the login still counts as live.
bool expired(const PendingAuth& auth, TimePoint now) { return now > auth.ExpiresAt; }

void announceExpiredLogin(const audit::Logger* logger, const PendingAuth& auth) {
    // With no logger the expiry simply goes unaudited.
    if (logger == nullptr) return;
    logger->LogSystemEvent("API_AUTH_EXPIRED", "Auth request expired",
                           fmt::format("code={}, user={}", auth.Code, auth.Username));
}

// A login taken out past its expiry before its timer came: closed and
// reported as the timer would have (the timer then finds nothing).
void closeExpiredLogin(const audit::Logger* logger, const PendingAuthTable::Entry& auth) {
    // Closing the channel makes anyone still holding this entry see it closed, so a result poll
    // reports "expired" instead of "pending".
    if (auth->ResultChan) auth->ResultChan->close();
    announceExpiredLogin(logger, *auth);
}

// "host", "host:port", "[v6]" or "[v6]:port" -> host and port (80 when absent).
std::optional<std::pair<std::string, int>> splitAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    // Inside brackets the IPv6 colons stay part of the host; only a colon after the closing
    // bracket starts a port.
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
    // An empty port keeps the default, so both "h" and "h:" give port 80.
    int number = 80;
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // The end check refuses trailing text such as "81x", and the range check refuses "0" and a
        // negative number such as "-1".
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
            // Timeouts fall through to the generic text; sendCallback reports a timeout itself
            // before it would get here.
            break;
    }
    return fmt::format("transport failure ({})", error.detail);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number of at most `maxDigits` digits, without a sign or a
// leading zero, not above `max`.
std::optional<unsigned> canonicalNumber(std::string_view text, std::size_t maxDigits, unsigned max) {
    // With maxDigits 3 and max 255: "0" gives 0, "080" is refused for its leading zero, and "256"
    // is refused for exceeding max. The digit cap also keeps `value` from overflowing.
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

bool isDottedIPv4(std::string_view host) {
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        // When no dot is left, substr(0, npos) takes the whole remainder as the last part.
        if (!canonicalNumber(host.substr(0, dot), 3, 255)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Labels of 1 to 63 letters, digits and hyphens, not starting or ending
// with a hyphen; 253 characters at most. A name whose last label is all
// digits would read as a (malformed) IPv4 address and is refused.
bool isHostName(std::string_view host) {
    // "example.com" passes. "a." fails on its empty last label, and "host.123" fails because its
    // last label is all digits.
    if (host.empty() || host.size() > 253) return false;
    std::string_view last;
    while (true) {
        const auto dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!isLetter(c) && !isDigit(c) && c != '-') return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return !std::all_of(last.begin(), last.end(), isDigit);
}

bool isIPv6(std::string_view host) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so at most 45 characters get through.
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
    // Hex digits, colons and an embedded dotted IPv4 tail only (no zone).
    for (char c : host) {
        if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return false;
    }
    in6_addr parsed{};
    // The std::string copy provides the NUL terminator that inet_pton needs and a string_view
    // lacks.
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &parsed) == 1;
}

}  // namespace

// Unlike splitAuthority, this splits at the first colon. An unbracketed "::1" leaves an empty host
// that neither host check accepts, and "a:b:80" leaves the port "b:80", which is refused.
bool serverAddressIsValid(std::string_view address) {
    std::string_view host = address;
    std::string_view port;
    bool hasPort = false;
    bool bracketed = false;
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos) return false;
        host = address.substr(1, close - 1);
        bracketed = true;
        const std::string_view rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            hasPort = true;
        }
    } else if (const auto colon = address.find(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        hasPort = true;
    }
    if (hasPort) {
        // An empty port is refused here, so "host:" is invalid even though splitAuthority would
        // read it as port 80.
        const auto number = canonicalNumber(port, 5, 65535);
        // canonicalNumber accepts "0", so port 0 is refused separately.
        if (!number || *number == 0) return false;
    }
    // Brackets allow only IPv6, so "[example.com]" is refused.
    if (bracketed) return isIPv6(host);
    return isDottedIPv4(host) || isHostName(host);
}

bool usernameHasValidFormat(std::string_view username) {
    // Needs a colon anywhere and the exact suffix: ":.yorv" passes, while "alice.yorv" and
    // "a:b.YORV" fail.
    return username.find(':') != std::string_view::npos && username.size() >= 5 && username.ends_with(".yorv");
}

Json authCallbackJson(const AuthCallback& callback) {
    Json out = Json::object();
    out["code"] = callback.Code;
    out["success"] = callback.Success;
    out["username"] = callback.Username;
    // An empty pepper or reason is left out of the JSON rather than sent as "".
    if (!callback.Pepper.empty()) out["pepper"] = callback.Pepper;
    if (!callback.Reason.empty()) out["reason"] = callback.Reason;
    return out;
}

Result<std::string> generateAuthCode() {
    crypto::SecureBytes random(32);
    // A failure of the random source is passed to the caller, and init answers it with 500.
    if (auto st = crypto::randomFill(random.span()); !st) return std::unexpected(st.error());
    return crypto::hexEncode(random.view());
}

// Nothing is escaped here: `serverAddr` must already have passed serverAddressIsValid. The code
// adds only hex digits.
std::string callbackURL(std::string_view serverAddr, std::string_view code) {
    return fmt::format("http://{}/auth-callback/{}", serverAddr, code);
}

PendingAuthTable::Entry removePendingAuth(std::string_view code) {
    // The table hands the entry only to the caller that removed it; a second call for the same
    // code gets null, so the channel is closed once.
    PendingAuthTable::Entry removed = pendingAuths().removeAndReturn(code);
    if (removed && removed->ResultChan) removed->ResultChan->close();
    return removed;
}

boost::asio::awaitable<Status> sendCallback(std::string_view url, std::string_view code, bool success,
                                            std::string_view username, std::string_view pepper,
                                            std::string_view reason, CallbackSettings settings) {
    constexpr std::string_view scheme = "http://";
    // Rejects space, control bytes and DEL anywhere in the URL before any parsing.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) co_return fail("callback address {} is not usable", quoteText(url));
    }
    if (!url.starts_with(scheme)) co_return fail("callback address {} is not usable", quoteText(url));
    // Kept for the messages: the caller's text need not outlive the wait.
    const std::string where(url);
    const std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // An "@" in the authority (user information) makes the URL unusable without connecting.
    auto hostPort = authority.find('@') == std::string_view::npos ? splitAuthority(authority) : std::nullopt;
    if (!hostPort) co_return fail("callback address {} is not usable", quoteText(url));

    // The body may carry a pepper: the client wipes what it is handed.
    std::string body = toJson(authCallbackJson(AuthCallback{std::string(code), success, std::string(username),
                                                            std::string(pepper), std::string(reason)}));
    crypto::WipeOnExit wipeBody(body);

    Headers headers{{"Content-Type", "application/json"}, {"Connection", "close"}};
    ClientResult result =
        co_await HttpClient::fetch(std::move(hostPort->first), hostPort->second, "POST", std::move(path),
                                   std::move(headers), std::move(body), settings.timeout, std::move(settings.lookup));
    // Timeouts are reported with the configured limit in milliseconds; any other transport failure
    // takes the text from describeTransportError.
    if (!result && result.error().kind == ClientError::Kind::TimedOut) {
        co_return fail("callback to {}: no answer within {} ms", where, settings.timeout.count());
    }
    if (!result) co_return fail("callback to {}: {}", where, describeTransportError(result.error()));
    // Every status other than 200, including other 2xx codes and redirects, counts as not
    // delivered.
    if (result->status != 200) co_return fail("callback returned status {}", result->status);
    co_return Status{};
}

namespace {

// A refused broker request: audited as API_AUTH_ERROR with `details`, and
// answered with `reply`.
void refuseAuthRequest(const Server& server, Response& res, std::string_view event, std::string_view details,
                       std::string_view reply, int status) {
    // The audit keeps the detailed `details` (often the client address), while the client sees
    // only `reply`.
    auditAuthEvent(server, "API_AUTH_ERROR", event, details);
    sendAPIError(res, reply, status);
}

}  // namespace

// Checks run in a fixed order, and the first failure answers: body format, username present,
// username format, server address present, server address format, code generation. For example, a
// body without "username" gets 400 "Username is required".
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
        return refuseAuthRequest(server, res, "Invalid request format", st.error().message, "Invalid request format",
                                 400);
    }
    if (username.empty()) {
        return refuseAuthRequest(server, res, "Missing username", clientAddress(req), "Username is required", 400);
    }
    if (!usernameHasValidFormat(username)) {
        return refuseAuthRequest(server, res, "Invalid username format", clientAddress(req), kUsernameFormatError,
                                 400);
    }
    if (serverAddr.empty()) {
        return refuseAuthRequest(server, res, "Missing server address", clientAddress(req),
                                 "Server address is required", 400);
    }
    // The callback URL is made from it: an address with a path, a query or
    // anything but host[:port] would send the callback where the caller likes.
    if (!serverAddressIsValid(serverAddr)) {
        return refuseAuthRequest(server, res, "Invalid server address", clientAddress(req), "Invalid server address",
                                 400);
    }
    auto code = generateAuthCode();
    if (!code) {
        return refuseAuthRequest(server, res, "Failed to generate auth code", code.error().message,
                                 "Internal server error", 500);
    }

    // Taking `now` from the timer queue keeps creation, expiry and every later expiry check on the
    // same clock.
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
    std::vector<PendingAuthTable::Entry> expiredLogins;
    // storeWithinLimit may evict expired logins into `expiredLogins` and returns false when the
    // table is still full, which is answered with 503.
    const bool stored = pendingAuths().storeWithinLimit(auth, now, expiredLogins);
    // Evicted logins are closed and audited as the timer would have done; their timers later find
    // nothing.
    for (const auto& gone : expiredLogins) closeExpiredLogin(server.auditLogger(), gone);
    if (!stored) {
        sendAPIError(res, kTooManyPendingRequests, 503);
        return;
    }

    // The timer keeps only a copy of the code, not the entry. If approve, cancel, result or a
    // lookup already removed the login, removePendingAuth returns null and nothing is announced.
    server.timers().schedule(auth->ExpiresAt, [logger = server.auditLogger(), expiring = *code] {
        if (auto removed = removePendingAuth(expiring)) announceExpiredLogin(logger, *removed);
    });

    // The verify URL is built from the request's Host header, not from the server address.
    const std::string verifyURL = fmt::format("http://{}/verify/{}?user={}", host, *code, username);
    auditAuthEvent(server, "API_AUTH_INIT", "Auth flow initiated via API",
                   fmt::format("user={}, code={}, server={}, url={}", username, *code, serverAddr, verifyURL));
    Json reply = Json::object();
    reply["success"] = true;
    reply["code"] = *code;
    reply["verify_url"] = verifyURL;
    // Always the full lifetime (300), measured from `now` above.
    reply["expires_in"] = kAuthLifetime.count();
    sendAPIResponse(res, reply, 200);
}

namespace {

// The login a status or result request asks about; one past its expiry is
// removed and reads as absent.
PendingAuthTable::Entry findLive(std::string_view code, TimePoint now) {
    // An expired login is removed here, which also closes its channel, so an expired code reads
    // the same as an unknown one.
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
        // expires_in is left out when less than one whole second remains, since secondsLeft
        // truncates that to 0.
        if (const auto left = secondsLeft(now, auth->ExpiresAt); left != 0) reply["expires_in"] = left;
        sendAPIResponse(res, reply, 200);
        return;
    }
    // Unknown, removed and expired codes all answer "expired" with 200.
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
    // An approved outcome can wait here only when approve's callback failed and the outcome was
    // offered on this channel.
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
        // An open channel with no result yet means the login awaits approval; a closed one falls
        // through to "expired".
        if (!auth->ResultChan->closed()) {
            reply["status"] = "pending";
            sendAPIResponse(res, reply, 200);
            return;
        }
    }
    reply["status"] = "expired";
    sendAPIResponse(res, reply, 200);
}

namespace {

// The checks of an approval, in order. The login to approve, with the code
// and the fingerprint the request gave; null once a refusal is answered.
PendingAuthTable::Entry checkApproval(const Server& server, const Request& req, Response& res, std::string& code,
                                      std::string& fingerprint) {
    // Checks run in order, and the first failure answers: body format, code, proof, username
    // present, username format, proof decoding to 32 bytes, a known code, a matching username, not
    // expired. Because expiry is checked last, an expired login with a wrong username gets 403,
    // not 410.
    std::string proof;
    std::string username;
    crypto::WipeOnExit wipeProof(proof);
    auto refuse = [&](std::string_view message, std::string_view details, int status,
                      std::string_view reply = {}) -> PendingAuthTable::Entry {
        // When no separate client text is given, the client sees the same message that is audited.
        refuseAuthRequest(server, res, message, details, reply.empty() ? message : reply, status);
        return nullptr;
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
        // The inner scope ends the life of the decoded bytes right after the length check.
        auto decoded = crypto::hexDecode(proof);
        if (!decoded) return refuse("Invalid proof format", clientAddress(req), 400);
        const crypto::SecureBytes proofBytes = crypto::SecureBytes::adopt(std::move(*decoded));
        if (proofBytes.size() != kProofSize) {
            return refuse("Invalid proof length", fmt::format("got {}, want 32", proofBytes.size()), 400);
        }
    }
    auto auth = pendingAuths().lookup(code);
    // Unknown codes get 404, a username mismatch 403, and an expired login 410; the expired login
    // is removed first.
    if (!auth) return refuse("Invalid or expired code", code, 404);
    if (username != auth->Username) {
        return refuse("Username mismatch", fmt::format("expected={}, got={}", auth->Username, username), 403);
    }
    if (expired(*auth, server.timers().now())) {
        removePendingAuth(code);
        return refuse("Authentication code expired", code, 410);
    }
    return auth;
}

}  // namespace

boost::asio::awaitable<void> handleAPIAuthApprove(const Server& server, const CallbackSettings& callbacks,
                                                  const Request& req, Response& res) {
    if (refuseMethod(req, res, "POST")) co_return;
    std::string code;
    std::string fingerprint;
    // On null, checkApproval has already sent the refusal and audited it.
    const PendingAuthTable::Entry auth = checkApproval(server, req, res, code, fingerprint);
    if (!auth) co_return;

    auditAuthEvent(server, "API_AUTH_APPROVE", "Auth approved via zero-knowledge proof",
                   fmt::format("user={}, code={}, fingerprint={}", auth->Username, code, fingerprint));
    Json reply = Json::object();
    reply["success"] = true;
    // Awaited without holding a thread: a KRYL server that never answers
    // costs this request its time limit, and nothing else.
    const Status sent = co_await sendCallback(auth->CallbackURL, code, true, auth->Username, "", "", callbacks);
    if (sent) {
        // On delivery the login is removed, its channel closed and its timer left with nothing to
        // do.
        removePendingAuth(code);
        reply["message"] = "Authentication successful";
        sendAPIResponse(res, reply, 200);
        auditAuthEvent(server, "API_AUTH_APPROVE", "Auth approved with callback",
                       fmt::format("user={}, code={}", auth->Username, code));
        co_return;
    }
    auditAuthEvent(server, "API_AUTH_ERROR", "Callback to KRYL server failed",
                   fmt::format("user={}, error={}", auth->Username, sent.error().message));
    // On failure the login stays in the table, and the outcome goes to its channel for a result
    // poll to take before expiry.
    AuthResult result;
    result.Success = true;
    result.Username = auth->Username;
    // Either way the client below is told the approval succeeded; only the audit records whether
    // the channel took the result.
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
        return refuseAuthRequest(server, res, "Invalid pepper request format", clientAddress(req),
                                 "Invalid request format", 400);
    }
    if (proof.empty()) {
        return refuseAuthRequest(server, res, "Missing proof", clientAddress(req), "Missing proof", 400);
    }
    // The decoded bytes are wiped whether or not their length is right.
    auto decoded = crypto::hexDecode(proof);
    const bool valid = decoded && decoded->size() == kProofSize;
    if (decoded) crypto::wipe(*decoded);
    if (!valid) {
        return refuseAuthRequest(server, res, "Invalid proof format", clientAddress(req), "Invalid proof format", 400);
    }
    Json reply = Json::object();
    reply["message"] = "Pepper derivation requires additional implementation";
    sendAPIResponse(res, reply, 501);
    auditAuthEvent(server, "API_AUTH_PEPPER", "Pepper derivation requested", clientAddress(req));
}

Route approveRoute(const Server& server, CallbackSettings callbacks) {
    // The Server is captured by reference and the settings by value, so each approval uses the
    // same timeout and lookup.
    return asyncRoute([&server, callbacks = std::move(callbacks)](const Request& req, Response& res) {
        return handleAPIAuthApprove(server, callbacks, req, res);
    });
}

void installAuthBroker(Server& server) {
    // Each bound handler keeps this pointer; `bind` captures by reference but runs only during
    // installation.
    Server* broker = &server;
    auto bind = [&](std::string path, auto handler) {
        server.handle(std::move(path), [broker, handler](const Request& req, Response& res) {
            handler(*broker, req, res);
        });
    };
    bind("/api/auth/init", handleAPIAuthInit);
    bind("/api/auth/status", handleAPIAuthStatus);
    bind("/api/auth/result", handleAPIAuthResult);
    // Approve goes through approveRoute with default settings, because it is a coroutine route
    // rather than a plain handler.
    server.handle("/api/auth/approve", approveRoute(server));
    bind("/api/auth/cancel", handleAPIAuthCancel);
    // The pepper route is wrapped in the Server's token guard, so its handler runs only for
    // requests that guard lets through.
    server.handle("/api/auth/pepper",
                  server.requireToken([broker](const Request& req, Response& res) {
                      handleAPIAuthPepper(*broker, req, res);
                  }));
}

}  // namespace zuv41::web::broker
