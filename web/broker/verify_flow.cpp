#include "web/broker/verify_flow.hpp"

#include <algorithm>
#include <chrono>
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
#include "web/http/reply.hpp"

namespace zuv41::web::broker {
namespace {

constexpr std::string_view kUnknownCode = "Invalid or expired authentication code";

void auditMismatch(const Server& server, const PendingAuth& auth, std::string_view user) {
    auditAuthEvent(server, "AUTH_ERROR", "Username mismatch",
                   fmt::format("expected={}, got={}", auth.Username, user));
}

Json verifyResponse(bool success, std::string_view message, std::string_view error) {
    Json out = Json::object();
    out["success"] = success;
    if (!message.empty()) out["message"] = message;
    if (!error.empty()) out["error"] = error;
    return out;
}

void wipeWords(std::vector<std::string>& words) {
    for (std::string& word : words) crypto::wipe(word);
    words.clear();
}

}  // namespace

void handleVerify(const Server& server, const Request& req, Response& res) {
    std::string_view code = req.path;
    code.remove_prefix(std::min(code.size(), kVerifyPrefix.size()));
    if (const auto query = code.find('?'); query != std::string_view::npos) code = code.substr(0, query);
    if (code.empty()) {
        sendJSONResponse(res, Json{{"error", "Missing authentication code"}}, 400);
        return;
    }
    const std::string user = req.param("user");
    if (user.empty()) {
        sendJSONResponse(res, Json{{"error", "Missing username parameter"}}, 400);
        return;
    }
    auto auth = pendingAuths().lookup(code);
    if (!auth) {
        auditAuthEvent(server, "VERIFY_ERROR", "Session not found",
                       fmt::format("code={}, user={}, remote={}", code, user, peerAddress(req)));
        renderErrorPage(res, kUnknownCode, 404);
        return;
    }
    if (req.method == "GET") {
        if (user != auth->Username) {
            auditMismatch(server, *auth, user);
            renderErrorPage(res, "Username mismatch", 403);
            return;
        }
        handleVerifyGet(server, req, res, code, user);
    } else if (req.method == "POST") {
        if (user != auth->Username) {
            auditMismatch(server, *auth, user);
            sendJSONResponse(res, Json{{"error", "Username mismatch"}}, 403);
            return;
        }
        handleVerifyPost(server, req, res, code, user);
    } else {
        sendTextError(res, "Method not allowed", 405);
    }
}

void handleVerifyGet(const Server& server, const Request&, Response& res, std::string_view code,
                     std::string_view user) {
    if (auto loaded = loadTemplates(server); !loaded) {
        auditAuthEvent(server, "AUTH_ERROR", "Failed to load templates", loaded.error().message);
        sendTextError(res, "Internal server error", 500);
        return;
    }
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
    if (now > auth->ExpiresAt) {
        removePendingAuth(code);
        renderErrorPage(res, "Authentication code expired", 410);
        return;
    }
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
    res.status = 200;
    res.setContent(std::move(*page), "text/html; charset=utf-8");
}

void handleVerifyPost(const Server& server, const Request& req, Response& res,
                      std::string_view code, std::string_view user) {
    auto auth = pendingAuths().lookup(code);
    if (!auth) {
        auditAuthEvent(server, "AUTH_ERROR", "Invalid or expired code", code);
        sendJSONResponse(res, Json{{"error", kUnknownCode}}, 404);
        return;
    }
    if (user != auth->Username) {
        auditMismatch(server, *auth, user);
        sendJSONResponse(res, Json{{"error", "Username mismatch"}}, 403);
        return;
    }
    if (server.timers().now() > auth->ExpiresAt) {
        removePendingAuth(code);
        auditAuthEvent(server, "AUTH_ERROR", "Authentication code expired", code);
        sendJSONResponse(res, Json{{"error", "Authentication code expired"}}, 410);
        return;
    }

    std::string secret;
    std::string passphrase;
    crypto::WipeOnExit wipeSecret(secret);
    crypto::WipeOnExit wipePassphrase(passphrase);
    const Status decoded = readStringFields(req.body, {{"master_secret", &secret}, {"passphrase", &passphrase}});
    wipeRequestBody(req);
    if (!decoded) {
        auditAuthEvent(server, "AUTH_ERROR", "Invalid request format", clientAddress(req));
        sendJSONResponse(res, Json{{"error", "Invalid request format"}}, 400);
        return;
    }
    if (auto valid = core::ValidateSecret(secret); !valid) {
        auditAuthEvent(server, "AUTH_ERROR", "Invalid master secret", auth->Username);
        sendJSONResponse(res, verifyResponse(false, "", valid.error().message), 400);
        return;
    }
    auto pepper = core::DerivePepper(secret, passphrase);
    if (!pepper) {
        auditAuthEvent(server, "AUTH_ERROR", "Pepper derivation failed",
                       fmt::format("user={}, error={}", auth->Username, pepper.error().message));
        sendJSONResponse(res, verifyResponse(false, "", "Failed to derive authentication material"), 500);
        return;
    }
    // The knock words come from the pepper just derived (the same words a
    // fresh derivation from the secret gives, at half the cost). They are
    // not sent anywhere.
    std::size_t wordCount = 0;
    if (auto words = core::DeriveKnockWordsFromPepper(pepper->view(), auth->Username, kVerifyKnockWords); words) {
        wordCount = words->size();
        wipeWords(*words);
    } else {
        auditAuthEvent(server, "AUTH_WARNING", "Knock words derivation failed",
                       fmt::format("user={}, error={}", auth->Username, words.error().message));
    }
    auditAuthEvent(server, "AUTH_INFO", "Knock words derived",
                   fmt::format("user={}, count={}", auth->Username, wordCount));

    std::string pepperHex = crypto::hexEncode(pepper->view());
    crypto::WipeOnExit wipePepperHex(pepperHex);
    pepper->clear();
    const Status sent = sendCallback(auth->CallbackURL, auth->Code, true, auth->Username, pepperHex, "");
    if (!sent) {
        auditAuthEvent(server, "AUTH_ERROR", "Callback to KRYL server failed",
                       fmt::format("user={}, error={}", auth->Username, sent.error().message));
        sendJSONResponse(res, verifyResponse(false, "", "Failed to notify KRYL server. Please try again."), 500);
        return;
    }
    removePendingAuth(code);
    sendJSONResponse(res, verifyResponse(true, "Authentication successful! You can close this window.", ""), 200);
    auditAuthEvent(server, "AUTH_SUCCESS", "Auth completed successfully",
                   fmt::format("user={}, code={}", auth->Username, auth->Code));
}

void installVerifyFlow(Server& server) {
    const Server* flow = &server;
    // The POST derives the pepper: it runs on the compute pool.
    server.handle(std::string(kVerifyPrefix), onComputePool([flow](const Request& req, Response& res) {
                      handleVerify(*flow, req, res);
                  }));
}

}  // namespace zuv41::web::broker
