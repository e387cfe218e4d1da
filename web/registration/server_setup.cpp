#include "web/registration/server_setup.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/identity.hpp"
#include "audit/logger.hpp"
#include "core/log.hpp"
#include "crypto/random.hpp"
#include "crypto/text.hpp"
#include "web/broker/pending_auth.hpp"
#include "web/http/json.hpp"
#include "web/http/pages.hpp"
#include "web/http/pending_limit.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::registration {

using broker::pendingAuths;
namespace {

void audit(const Server& server, std::string_view event, std::string_view message, std::string_view details) {
    if (const audit::Logger* logger = server.auditLogger()) logger->LogSystemEvent(event, message, details);
}

// A registration code: 32 random bytes as 64 lower-case hex digits.
Result<std::string> generateRegistrationCode() {
    crypto::ByteArray<32> bytes{};
    if (auto st = crypto::randomFill(bytes); !st) return std::unexpected(st.error());
    return crypto::hexEncode(bytes);
}

Json statusReply(std::string_view status) {
    Json reply = Json::object();
    reply["status"] = status;
    return reply;
}

// Ends the setup when its lifetime is over: a waiting poll gets null, the
// setup leaves the table.
// `removed`: the setup left the table with this expiry (one a poll already
// completed is not reported again). The event is written before a waiting
// poll is woken, so it is on record by the time the poller hears of the
// expiry.
void closeExpiredSetup(const audit::Logger* logger, PendingServerRegistration& entry, bool removed) {
    if (removed && logger != nullptr) {
        logger->LogSystemEvent("SERVER_SETUP_EXPIRED", fmt::format("Server setup expired code={}", entry.Code), "INFO");
    }
    std::lock_guard lock(entry.mu);
    if (entry.ResultChan) {
        entry.ResultChan->close();
        entry.ResultChan.reset();
    }
}

void expireSetup(const audit::Logger* logger, const std::weak_ptr<PendingServerRegistration>& weak) {
    auto entry = weak.lock();
    if (!entry) return;
    closeExpiredSetup(logger, *entry, pendingServerRegistrations().remove(entry->Code, entry));
}

// Whole seconds until `at`, the fraction cut off.
std::int64_t secondsUntil(TimePoint at, TimePoint now) {
    return std::chrono::duration_cast<std::chrono::seconds>(at - now).count();
}

void setCORSHeaders(Response& res) {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type");
}

// Steps shared by the two page routes up to the parameters: the templates,
// the CORS headers, OPTIONS, and the request host. False when answered.
// The page's base URL is made from this request's Host header, the host
// recorded here, not from a second read of the recorded host, which another
// request could have changed meanwhile.
bool beginPage(Server& server, const Request& req, Response& res, std::string_view errorEvent) {
    if (auto loaded = loadTemplates(server); !loaded) {
        audit(server, errorEvent, "Failed to load templates", loaded.error().message);
        sendTextError(res, "Internal server error", 500);
        return false;
    }
    setCORSHeaders(res);
    if (req.method == "OPTIONS") {
        res.status = 200;
        return false;
    }
    server.setRequestHost(req.header("Host"));
    return true;
}

void renderRegistrationPage(const Server& server, const Request& req, Response& res, std::string_view errorEvent,
                            const std::string& code, const std::string& type, const std::string& identifier,
                            std::int64_t expiresIn) {
    const TemplateData data{
        {"Code", code},
        {"Type", type},
        {"Identifier", identifier},
        {"ExpiresIn", std::to_string(expiresIn)},
        {"BaseURL", server.baseURLFor(req.header("Host"))},
        {"Version", std::string(kServiceVersion)},
        {"UserRangeMin", std::to_string(core::kMinUserIndex)},
        {"UserRangeMax", std::to_string(core::kMaxUserIndex)},
        {"DeviceRangeMin", std::to_string(core::kMinDeviceID)},
        {"DeviceRangeMax", std::to_string(core::kMaxDeviceID)},
    };
    auto page = renderTemplate(kIdentityRegisterTemplate, data);
    if (!page) {
        audit(server, errorEvent, "Failed to render template", page.error().message);
        sendTextError(res, "Internal server error", 500);
        return;
    }
    res.status = 200;
    res.setContent(std::move(*page), "text/html; charset=utf-8");
}

}  // namespace

// ---- Result channel -----------------------------------------------------------

SetupResultChannel::Offer SetupResultChannel::offer(std::shared_ptr<ServerSetupResult> result) {
    std::lock_guard lock(lock_);
    if (closed_ || slot_) return Offer::Full;
    slot_ = std::move(result);
    notify();
    return Offer::Taken;
}

std::shared_ptr<ServerSetupResult> SetupResultChannel::tryTake() {
    std::lock_guard lock(lock_);
    return std::exchange(slot_, nullptr);
}

bool SetupResultChannel::close() {
    std::lock_guard lock(lock_);
    if (closed_) return false;
    closed_ = true;
    notify();
    return true;
}

void SetupResultChannel::timeOut() {
    std::lock_guard lock(lock_);
    timedOut_ = true;
    notify();
}

void SetupResultChannel::notify() {
    if (wake_) wake_();
}

boost::asio::awaitable<SetupResultChannel::Waited> SetupResultChannel::asyncWait() {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    // A timer that never expires on its own: notify() cancels it. The
    // cancel is posted to the waiting coroutine's strand, so it cannot slip
    // in between setting wake_ and starting the wait.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // Whatever way the coroutine ends (even destroyed with its connection),
    // nothing is left to wake it.
    struct Forget {
        SetupResultChannel& channel;
        ~Forget() {
            std::lock_guard lock(channel.lock_);
            channel.wake_ = nullptr;
        }
    } forget{*this};
    for (;;) {
        std::optional<Waited> done;
        {
            std::lock_guard lock(lock_);
            if (slot_) {
                done = Waited{Outcome::Result, std::exchange(slot_, nullptr)};
            } else if (closed_) {
                done = Waited{Outcome::Closed, nullptr};
            } else if (timedOut_) {
                done = Waited{Outcome::TimedOut, nullptr};
            } else {
                wake_ = [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); };
            }
        }
        if (done) co_return std::move(*done);
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}


// ---- Pending setups --------------------------------------------------------------

PendingServerRegistrationTable& pendingServerRegistrations() {
    static PendingServerRegistrationTable table;
    return table;
}

// ---- Handlers -------------------------------------------------------------------

std::string registerURLBase(const Server& server, const Request& req) {
    // The register URL carries the access token: a host recorded from some
    // earlier, unauthenticated request must not decide where it points, and
    // one recorded while this runs must not either, so the recorded host is
    // read exactly once. Where it would decide, this (token-carrying)
    // request's own Host header does; without one, the rules after the host
    // rule.
    const std::string recorded = server.requestHost();
    return server.baseURLFor(recorded.empty() ? std::string() : req.header("Host"));
}

void handleServerSetup(const Server& server, const Request& req, Response& res) {
    if (req.method != "POST") {
        sendAPIError(res, "Method not allowed", 405);
        return;
    }
    auto body = parseObject(req.body);
    Result<std::string> address = body ? getString(*body, "address") : std::unexpected(body.error());
    // "server_id" is accepted and not used; it must still be readable.
    Result<std::string> serverID = address ? getString(*body, "server_id") : address;
    if (!serverID) {
        audit(server, "SERVER_SETUP_ERROR", "Invalid request", serverID.error().message);
        sendAPIError(res, "Invalid request", 400);
        return;
    }

    auto code = generateRegistrationCode();
    if (!code) {
        audit(server, "SERVER_SETUP_ERROR", "Failed to generate code", code.error().message);
        sendAPIError(res, "Internal server error", 500);
        return;
    }

    const std::string withoutToken =
        fmt::format("{}/register-identity?code={}&type=server&id=pending", registerURLBase(server, req), *code);
    const std::string registerURL = fmt::format("{}&token={}", withoutToken, server.token());

    const TimePoint now = processTimers().now();
    auto entry = std::make_shared<PendingServerRegistration>();
    entry->Code = *code;
    entry->Address = std::move(*address);
    entry->ExpiresAt = now + kServerSetupLifetime;
    entry->CreatedAt = now;
    std::vector<PendingServerRegistrationTable::Entry> expiredSetups;
    const bool stored = pendingServerRegistrations().storeWithinLimit(entry, now, expiredSetups);
    for (const auto& gone : expiredSetups) closeExpiredSetup(server.auditLogger(), *gone, true);
    if (!stored) {
        sendAPIError(res, kTooManyPendingRequests, 503);
        return;
    }
    processTimers().after(kServerSetupLifetime, [logger = server.auditLogger(), weak = std::weak_ptr(entry)] {
        expireSetup(logger, weak);
    });

    audit(server, "SERVER_SETUP_INIT", fmt::format("Server setup initiated code={}, url={}", *code, withoutToken),
          "INFO");
    Json reply = Json::object();
    reply["success"] = true;
    reply["code"] = *code;
    reply["register_url"] = registerURL;
    reply["expires_in"] = kServerSetupLifetimeSeconds;
    // The register URL carries the access token.
    res.sensitive = true;
    sendAPIResponse(res, reply, 200);
}

boost::asio::awaitable<void> handleServerPoll(const Server&, const Request& req, Response& res) {
    if (req.method != "POST") {
        sendAPIError(res, "Method not allowed", 405);
        co_return;
    }
    auto body = parseObject(req.body);
    Result<std::string> code = body ? getString(*body, "code") : std::unexpected(body.error());
    if (!code) {
        sendAPIError(res, "Invalid request", 400);
        co_return;
    }
    if (code->empty()) {
        sendAPIError(res, "Code required", 400);
        co_return;
    }
    // The code is the caller's text: escaped before it reaches the console.
    const std::string shownCode = audit::escapeField(*code);
    core::logf("🔍 Poll handler waiting for result on code: {}", shownCode);

    auto entry = pendingServerRegistrations().lookup(*code);
    if (!entry) {
        core::logf("🔍 No pending registration found for code: {}", shownCode);
        sendAPIResponse(res, statusReply("not_found"), 200);
        co_return;
    }
    TimerQueue& clock = processTimers();
    if (clock.now() > entry->ExpiresAt) {
        {
            std::lock_guard lock(entry->mu);
            if (entry->ResultChan) {
                entry->ResultChan->close();
                entry->ResultChan.reset();
            }
        }
        pendingServerRegistrations().remove(*code, entry);
        core::logf("🔍 Pending registration expired for code: {}", shownCode);
        sendAPIResponse(res, statusReply("expired"), 200);
        co_return;
    }

    // A later poll replaces the channel of an earlier one, which can then
    // only time out.
    auto channel = std::make_shared<SetupResultChannel>();
    {
        std::lock_guard lock(entry->mu);
        entry->ResultChan = channel;
    }
    auto timer = clock.after(kServerPollWait, [channel] { channel->timeOut(); });
    SetupResultChannel::Waited waited = co_await channel->asyncWait();
    timer.cancel();

    if (waited.outcome == SetupResultChannel::Outcome::TimedOut) {
        std::lock_guard lock(entry->mu);
        if (entry->ResultChan == channel) entry->ResultChan.reset();
        // A result offered between the time-out and this point is delivered
        // rather than lost.
        waited.result = channel->tryTake();
        if (waited.result) waited.outcome = SetupResultChannel::Outcome::Result;
    }
    if (waited.outcome == SetupResultChannel::Outcome::TimedOut) {
        core::logf("⏱️ Poll timeout for code {}", shownCode);
        sendAPIResponse(res, statusReply("pending"), 200);
        co_return;
    }

    core::logf("✅ Received result for code {}", shownCode);
    pendingServerRegistrations().remove(*code, entry);
    if (waited.outcome == SetupResultChannel::Outcome::Closed) {
        sendAPIResponse(res, Json(nullptr), 200);
        co_return;
    }
    Json reply;
    to_json(reply, *waited.result);
    // The registration's outcome, a record made to carry its keys.
    res.sensitive = true;
    sendAPIResponse(res, reply, 200);
}

void handleServerRegisterPage(Server& server, const Request& req, Response& res) {
    constexpr std::string_view kErrorEvent = "SERVER_REGISTER_ERROR";
    if (!beginPage(server, req, res, kErrorEvent)) return;

    const std::string code = req.param("code");
    const std::string serverParam = req.param("server");
    if (code.empty() || serverParam.empty()) {
        renderErrorPage(res, "Missing required parameters", 400);
        return;
    }
    auto entry = pendingServerRegistrations().lookup(code);
    if (!entry) {
        audit(server, "SERVER_REGISTER_PAGE", "Invalid or expired code",
              fmt::format("code={}, server={}", code, serverParam));
        renderErrorPage(res, "Invalid or expired registration code", 404);
        return;
    }
    const TimePoint now = processTimers().now();
    if (now > entry->ExpiresAt) {
        pendingServerRegistrations().remove(code, entry);
        renderErrorPage(res, "Registration code expired", 410);
        return;
    }
    renderRegistrationPage(server, req, res, kErrorEvent, code, "server", serverParam,
                           secondsUntil(entry->ExpiresAt, now));
}

void handleIdentityRegisterPage(Server& server, const Request& req, Response& res) {
    constexpr std::string_view kErrorEvent = "IDENTITY_REGISTER_ERROR";
    if (!beginPage(server, req, res, kErrorEvent)) return;

    const std::string code = req.param("code");
    const std::string type = req.param("type");
    const std::string id = req.param("id");
    if (code.empty() || type.empty() || id.empty()) {
        renderErrorPage(res, "Missing required parameters", 400);
        return;
    }
    auto notFound = [&] {
        audit(server, "IDENTITY_REGISTER_PAGE", "Invalid or expired code",
              fmt::format("code={}, type={}, id={}", code, type, id));
        renderErrorPage(res, "Invalid or expired registration code", 404);
    };
    const TimePoint now = processTimers().now();
    TimePoint expiresAt;
    if (type == core::IdentityTypeServer) {
        auto entry = pendingServerRegistrations().lookup(code);
        if (!entry) return notFound();
        if (now > entry->ExpiresAt) {
            pendingServerRegistrations().remove(code, entry);
            renderErrorPage(res, "Registration code expired", 410);
            return;
        }
        expiresAt = entry->ExpiresAt;
    } else {
        auto login = pendingAuths().lookup(code);
        if (!login) return notFound();
        if (id != login->Username) {
            audit(server, "IDENTITY_REGISTER_PAGE", "Username mismatch",
                  fmt::format("expected={}, got={}", login->Username, id));
            renderErrorPage(res, "Username mismatch", 403);
            return;
        }
        if (now > login->ExpiresAt) {
            // Whoever removes a login closes its result channel.
            if (auto removed = pendingAuths().removeAndReturn(code); removed && removed->ResultChan) {
                removed->ResultChan->close();
            }
            renderErrorPage(res, "Registration code expired", 410);
            return;
        }
        expiresAt = login->ExpiresAt;
    }
    renderRegistrationPage(server, req, res, kErrorEvent, code, type, id, secondsUntil(expiresAt, now));
}

void installServerSetup(Server& server) {
    const Server& api = server;
    server.handle("/api/server/setup", api.requireToken([&api](const Request& req, Response& res) {
        handleServerSetup(api, req, res);
    }));
    server.handle("/api/server/poll",
                  asyncRoute([&api](const Request& req, Response& res) { return handleServerPoll(api, req, res); }));
    server.handle("/register-server", [&server](const Request& req, Response& res) {
        handleServerRegisterPage(server, req, res);
    });
    server.handle("/register-identity", [&server](const Request& req, Response& res) {
        handleIdentityRegisterPage(server, req, res);
    });
}

}  // namespace zuv41::web::registration
