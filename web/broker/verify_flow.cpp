/*
 * Serves /verify/<code>?user=<name>. It takes the code from the path and the user from the query,
 * looks the pending login up, and sends a GET to the rendered verification page and a POST to the
 * secret-based approval. A POST holds a per-code mark in the flow's VerificationsInFlight and
 * reads, then wipes, the master secret and passphrase. It derives the pepper and knock words on
 * the compute pool and sends the pepper in hex in the callback. The login is removed from the
 * pending table only after that callback succeeds, and the secrets are wiped at each stage, both
 * by WipeOnExit guards and by explicit wipes.
 */
#include "web/broker/verify_flow.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pepper.hpp"
#include "core/secret.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/broker/auth_common.hpp"
#include "web/http/pages.hpp"
#include "web/broker/pending_auth.hpp"
#include "web/http/pending_limit.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::broker {
namespace {

// Shared by the GET and POST paths, so an unknown code reads the same whichever method asked.
constexpr std::string_view kUnknownCode = "Invalid or expired authentication code";

// Puts both the stored and the supplied username in the audit details.
void auditMismatch(const Server& server, const PendingAuth& auth, std::string_view user) {
    auditAuthEvent(server, "AUTH_ERROR", "Username mismatch",
                   fmt::format("expected={}, got={}", auth.Username, user));
}

// Empty texts are left out, so verifyResponse(false, "", "x") gives {"success":false,"error":"x"}.
Json verifyResponse(bool success, std::string_view message, std::string_view error) {
    Json out = Json::object();
    out["success"] = success;
    if (!message.empty()) out["message"] = message;
    if (!error.empty()) out["error"] = error;
    return out;
}

// Wipes each word before clearing, so the released storage holds no words.
void wipeWords(std::vector<std::string>& words) {
    for (std::string& word : words) crypto::wipe(word);
    words.clear();
}

// What the compute pool gives back to the secret-based approval.
struct Derived {
    // Both start out as failures. If the pepper fails, derive returns early and knockWords keeps
    // this error.
    Result<crypto::SecureBytes> pepper = fail("not derived");
    Result<std::size_t> knockWords = fail("not derived");
};

// The memory-hard part of the secret-based approval: the pepper and, from
// it, the knock words (the same words a fresh derivation from the secret
// gives, at half the cost; they are not sent anywhere). Runs on the compute
// pool.
Derived derive(const VerifyFlow& flow, std::string_view secret, std::string_view passphrase,
               std::string_view username) {
    Derived out;
    out.pepper = flow.derivePepper(secret, passphrase);
    if (!out.pepper) return out;
    // The words are only counted and then wiped; only the count leaves derive.
    if (auto words = core::DeriveKnockWordsFromPepper(out.pepper->view(), username, kVerifyKnockWords); words) {
        out.knockWords = words->size();
        wipeWords(*words);
    } else {
        out.knockWords = std::unexpected(words.error());
    }
    return out;
}

// The secret-based approval of a pending login, from the body to the
// callback. Only the derivation runs on the compute pool; the callback is
// awaited without holding a thread.
boost::asio::awaitable<void> verifyWithSecret(const VerifyFlow& flow, const Request& req, Response& res,
                                              std::shared_ptr<const PendingAuth> auth, std::string_view code) {
    const Server& server = flow.server;
    std::string secret;
    std::string passphrase;
    // These guards wipe both strings on every co_return below, including the early refusals.
    crypto::WipeOnExit wipeSecret(secret);
    crypto::WipeOnExit wipePassphrase(passphrase);
    const Status decoded = readStringFields(req.body, {{"master_secret", &secret}, {"passphrase", &passphrase}});
    // The raw body is wiped at once, whether or not decoding worked, because it carries the
    // secret.
    wipeRequestBody(req);
    if (!decoded) {
        auditAuthEvent(server, "AUTH_ERROR", "Invalid request format", clientAddress(req));
        sendJSONResponse(res, Json{{"error", "Invalid request format"}}, 400);
        co_return;
    }
    // The secret is checked before any compute-pool time is spent on it.
    if (auto valid = core::ValidateSecret(secret); !valid) {
        auditAuthEvent(server, "AUTH_ERROR", "Invalid master secret", auth->Username);
        sendJSONResponse(res, verifyResponse(false, "", valid.error().message), 400);
        co_return;
    }
    Derived derived;
    // run gives false when the pool refuses the task, which is answered 503. The lambda captures
    // locals by reference, and this frame stays suspended on run while the task uses them.
    if (!co_await server.computePool().run([&] { derived = derive(flow, secret, passphrase, auth->Username); })) {
        sendJSONResponse(res, Json{{"error", kTooManyPendingRequests}}, 503);
        co_return;
    }
    // Wiped as soon as the derivation is done, instead of when the frame ends after the callback
    // is awaited.
    crypto::wipe(secret);
    crypto::wipe(passphrase);
    if (!derived.pepper) {
        auditAuthEvent(server, "AUTH_ERROR", "Pepper derivation failed",
                       fmt::format("user={}, error={}", auth->Username, derived.pepper.error().message));
        sendJSONResponse(res, verifyResponse(false, "", "Failed to derive authentication material"), 500);
        co_return;
    }
    // A knock-word failure is only a warning: the login still goes ahead with the pepper, and the
    // next audit line logs a count of 0.
    if (!derived.knockWords) {
        auditAuthEvent(server, "AUTH_WARNING", "Knock words derivation failed",
                       fmt::format("user={}, error={}", auth->Username, derived.knockWords.error().message));
    }
    auditAuthEvent(server, "AUTH_INFO", "Knock words derived",
                   fmt::format("user={}, count={}", auth->Username, derived.knockWords.value_or(0)));

    std::string pepperHex = crypto::hexEncode(derived.pepper->view());
    crypto::WipeOnExit wipePepperHex(pepperHex);
    // The binary pepper is cleared before the callback suspends the frame, so only the hex copy
    // (with its guard) lives across the await.
    derived.pepper->clear();
    const Status sent =
        co_await sendCallback(auth->CallbackURL, auth->Code, true, auth->Username, pepperHex, "", flow.callbacks);
    // On failure the pending login stays in the table, so the user can POST again; the mark is
    // released when this frame ends.
    if (!sent) {
        auditAuthEvent(server, "AUTH_ERROR", "Callback to KRYL server failed",
                       fmt::format("user={}, error={}", auth->Username, sent.error().message));
        sendJSONResponse(res, verifyResponse(false, "", "Failed to notify KRYL server. Please try again."), 500);
        co_return;
    }
    // Removal comes only after a successful callback, so an approval whose callback failed can be
    // retried.
    removePendingAuth(code);
    sendJSONResponse(res, verifyResponse(true, "Authentication successful! You can close this window.", ""), 200);
    auditAuthEvent(server, "AUTH_SUCCESS", "Auth completed successfully",
                   fmt::format("user={}, code={}", auth->Username, auth->Code));
}

}  // namespace

// A moved-from mark has no owner and releases nothing. Otherwise the code is erased under the
// owner's lock, so the same code can be marked again.
VerificationsInFlight::Mark::~Mark() {
    if (owner_ == nullptr) return;
    std::lock_guard lock(owner_->lock_);
    if (auto it = owner_->codes_.find(code_); it != owner_->codes_.end()) owner_->codes_.erase(it);
}

std::optional<VerificationsInFlight::Mark> VerificationsInFlight::tryMark(std::string_view code) {
    std::lock_guard lock(lock_);
    // emplace does not insert a code that is already present, which is how a second concurrent
    // POST for one code is refused.
    if (!codes_.emplace(code).second) return std::nullopt;
    // The mark is built in place inside the optional, so the move constructor is not needed here.
    return std::optional<Mark>(std::in_place, *this, std::string(code));
}

bool VerificationsInFlight::running(std::string_view code) const {
    std::lock_guard lock(lock_);
    return codes_.contains(code);
}

boost::asio::awaitable<void> handleVerify(VerifyFlow& flow, const Request& req, Response& res) {
    const Server& server = flow.server;
    std::string_view code = req.path;
    // The min keeps remove_prefix in range when the path is shorter than the prefix. For example,
    // "/verify/abc?user=x" becomes "abc?user=x" here and "abc" after the next line.
    code.remove_prefix(std::min(code.size(), kVerifyPrefix.size()));
    if (const auto query = code.find('?'); query != std::string_view::npos) code = code.substr(0, query);
    if (code.empty()) {
        sendJSONResponse(res, Json{{"error", "Missing authentication code"}}, 400);
        co_return;
    }
    const std::string user = req.param("user");
    if (user.empty()) {
        sendJSONResponse(res, Json{{"error", "Missing username parameter"}}, 400);
        co_return;
    }
    // This first lookup lets an unknown code be audited with the remote peer before any
    // method-specific handling.
    auto auth = pendingAuths().lookup(code);
    if (!auth) {
        auditAuthEvent(server, "VERIFY_ERROR", "Session not found",
                       fmt::format("code={}, user={}, remote={}", code, user, peerAddress(req)));
        renderErrorPage(res, kUnknownCode, 404);
        co_return;
    }
    // The username is checked here for both methods so that each answers in its own form: an error
    // page for GET, JSON for POST.
    if (req.method == "GET") {
        if (user != auth->Username) {
            auditMismatch(server, *auth, user);
            renderErrorPage(res, "Username mismatch", 403);
            co_return;
        }
        handleVerifyGet(server, req, res, code, user);
    } else if (req.method == "POST") {
        if (user != auth->Username) {
            auditMismatch(server, *auth, user);
            sendJSONResponse(res, Json{{"error", "Username mismatch"}}, 403);
            co_return;
        }
        co_await handleVerifyPost(flow, req, res, code, user);
    } else {
        // Any other method gets a plain-text 405; the login is left untouched.
        sendTextError(res, "Method not allowed", 405);
    }
}

void handleVerifyGet(const Server& server, const Request&, Response& res, std::string_view code,
                     std::string_view user) {
    // Templates are loaded before the lookup, so a template failure is answered 500 even when the
    // code is unknown.
    if (auto loaded = loadTemplates(server); !loaded) {
        auditAuthEvent(server, "AUTH_ERROR", "Failed to load templates", loaded.error().message);
        sendTextError(res, "Internal server error", 500);
        return;
    }
    // Looked up again because this handler is declared for direct calls and cannot rely on the
    // caller's lookup.
    auto auth = pendingAuths().lookup(code);
    if (!auth) {
        renderErrorPage(res, kUnknownCode, 404);
        return;
    }
    if (user != auth->Username) {
        auditMismatch(server, *auth, user);
        renderErrorPage(res, "Username mismatch", 403);
        return;
    }
    const TimePoint now = server.timers().now();
    // An expired login found by a request is removed here and answered 410, not 404.
    if (now > auth->ExpiresAt) {
        removePendingAuth(code);
        renderErrorPage(res, "Authentication code expired", 410);
        return;
    }
    // duration_cast truncates, so an expiry 90.7 seconds away shows as 90.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(auth->ExpiresAt - now).count();
    const TemplateData data = {
        {"Code", auth->Code},
        {"User", std::string(user)},
        {"ServerAddr", auth->ServerAddr},
        {"ServerID", auth->ServerID},
        {"ExpiresIn", std::to_string(left)},
        {"BaseURL", server.getBaseURL()},
        {"Version", std::string(kServiceVersion)},
    };
    auto page = renderTemplate(kVerifyTemplate, data);
    if (!page) {
        auditAuthEvent(server, "AUTH_ERROR", "Failed to render template", page.error().message);
        sendTextError(res, "Internal server error", 500);
        return;
    }
    // Status and content are set only after every check and the render have passed.
    res.status = 200;
    res.setContent(std::move(*page), "text/html; charset=utf-8");
}

boost::asio::awaitable<void> handleVerifyPost(VerifyFlow& flow, const Request& req, Response& res,
                                              std::string_view code, std::string_view user) {
    const Server& server = flow.server;
    // Checked again for the same reason as in handleVerifyGet, since this handler can be called on
    // its own.
    auto auth = pendingAuths().lookup(code);
    if (!auth) {
        auditAuthEvent(server, "AUTH_ERROR", "Invalid or expired code", code);
        sendJSONResponse(res, Json{{"error", kUnknownCode}}, 404);
        co_return;
    }
    if (user != auth->Username) {
        auditMismatch(server, *auth, user);
        sendJSONResponse(res, Json{{"error", "Username mismatch"}}, 403);
        co_return;
    }
    // Expiry is checked before taking the mark, so an expired code never starts a derivation.
    if (server.timers().now() > auth->ExpiresAt) {
        removePendingAuth(code);
        auditAuthEvent(server, "AUTH_ERROR", "Authentication code expired", code);
        sendJSONResponse(res, Json{{"error", "Authentication code expired"}}, 410);
        co_return;
    }
    // One derivation per code at a time. The mark goes with this frame,
    // whichever way the verification ends: answered, failed, thrown, or its
    // connection gone.
    const std::optional<VerificationsInFlight::Mark> mark = flow.inFlight.tryMark(code);
    if (!mark) {
        // The refused request's body is wiped without being read, because it still holds the
        // secret.
        wipeRequestBody(req);
        auditAuthEvent(server, "AUTH_ERROR", "Verification already in progress", clientAddress(req));
        sendJSONResponse(res, Json{{"error", "Verification already in progress"}}, 429);
        co_return;
    }
    co_await verifyWithSecret(flow, req, res, auth, code);
}

Route verifyRoute(std::shared_ptr<VerifyFlow> flow) {
    // The lambda keeps the shared_ptr, so the flow lives as long as the route does.
    return asyncRoute([flow = std::move(flow)](const Request& req, Response& res) {
        return handleVerify(*flow, req, res);
    });
}

void installVerifyFlow(Server& server) {
    // Wraps core::DerivePepper as the flow's PepperDerivation. The in-flight set and the callback
    // settings take their defaults.
    auto derive = [](std::string_view secret, std::string_view passphrase) {
        return core::DerivePepper(secret, passphrase);
    };
    server.handle(std::string(kVerifyPrefix), verifyRoute(std::make_shared<VerifyFlow>(server, derive)));
}

}  // namespace zuv41::web::broker
