#pragma once
// A running service for the registration and bootstrap tests: real HTTP on
// 127.0.0.1, a manual clock, the audit log in a scratch working directory,
// and every process-wide store emptied before and after each test. The test
// itself plays the KRYL server and the registration page.
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/logger.hpp"
#include "crypto/text.hpp"
#include "tests/web/frame_support.hpp"
#include "tests/web/manual_clock.hpp"
#include "web/http/frontend_files.hpp"
#include "web/registration/identity_registration.hpp"
#include "web/broker/pending_auth.hpp"
#include "web/registration/server_setup.hpp"
#include "web/registration/token_database.hpp"

namespace zuv41::web::testing {
using namespace http;
using namespace broker;
using namespace registration;

// 2026-01-02T03:04:05Z
inline constexpr std::int64_t kStartSeconds = 1767323045;

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    nlohmann::ordered_json ordered() const { return nlohmann::ordered_json::parse(body); }
};

inline nlohmann::json errorJson(std::string_view text) { return nlohmann::json{{"error", text}}; }

// A running service with the built-in page files (the registration pages
// render from them).
class RegistrationServer {
public:
    explicit RegistrationServer(const audit::Logger* logger) : server_(NewServer(BuiltinFrontend(), false, logger)) {
        server_->setOutput(out_, out_);
        server_->setLocalIPsSource([] { return std::vector<std::string>{"10.9.8.7"}; });
        server_->SetConfig(loopbackConfig());
        server_->SetToken(kToken);
        thread_ = std::thread([this] { (void)server_->serve(); });
        port_ = server_->waitUntilListening();
    }
    ~RegistrationServer() {
        server_->stop();
        thread_.join();
    }
    RegistrationServer(const RegistrationServer&) = delete;
    RegistrationServer& operator=(const RegistrationServer&) = delete;

    Server& server() { return *server_; }
    TestClient client() const { return TestClient("127.0.0.1", port_); }

private:
    std::ostringstream out_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = -1;
};

inline void clearRegistrationState() {
    pendingServerRegistrations().clear();
    pendingAuths().clear();
    clearTokenStores();
    IdentityRegistry& registry = identityRegistry();
    std::lock_guard lock(registry.lock);
    registry.byFingerprint.clear();
    registry.byServerID.clear();
}

class RegistrationTest : public ::testing::Test {
protected:
    RegistrationTest() : clock_(unixTime(kStartSeconds)), logger_(audit::NewLogger(true)) {
        clearRegistrationState();
        start();
    }
    ~RegistrationTest() override {
        running_.reset();
        clearRegistrationState();
    }

    void start() { running_.emplace(&logger_); }
    // Stops the service and starts it anew in the same directory, as a new
    // process would: nothing survives but the token file.
    void restart() {
        running_.reset();
        clearRegistrationState();
        loadTokens();
        start();
    }

    Reply send(const std::string& method, const std::string& path, const std::string& body = "",
               bool withToken = false) {
        auto client = running_->client();
        std::string target = path;
        if (withToken) target += (path.find('?') == std::string::npos ? "?token=" : "&token=") + kToken;
        Headers headers;
        if (method != "GET") headers.emplace("Content-Type", "application/json");
        HttpResult res = client.send(method, target, headers, body);
        EXPECT_TRUE(res) << method << " " << path;
        if (!res) return {};
        return {res->status, res->body, res->header("Content-Type")};
    }
    Reply post(const std::string& path, const std::string& body, bool withToken = false) {
        return send("POST", path, body, withToken);
    }
    Reply post(const std::string& path, const nlohmann::json& body, bool withToken = false) {
        return post(path, body.dump(), withToken);
    }

    // KRYL side.
    std::string setup(const nlohmann::json& body = nlohmann::json::object()) {
        Reply reply = post("/api/server/setup", body, true);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? reply.json().at("code").get<std::string>() : "";
    }
    Reply poll(const std::string& code) { return post("/api/server/poll", nlohmann::json{{"code", code}}); }
    // A poll on a thread of its own; returns once the poll waits (its timer
    // is scheduled: `timersBefore` were there already).
    std::future<Reply> startPoll(const std::string& code, std::size_t timersBefore) {
        auto future = std::async(std::launch::async, [this, code] { return poll(code); });
        clock_->waitForTimers(timersBefore + 1);
        return future;
    }

    // Registration page side.
    Reply registerServer(const std::string& proofHex, std::int64_t deviceID, const std::string& code = "") {
        nlohmann::json body{{"proof", proofHex}, {"device_id", deviceID}, {"type", "server"}};
        if (!code.empty()) body["code"] = code;
        return post("/api/identity/register", body, true);
    }

    std::string auditLog() const { return scratch_.auditLog(); }

    ScratchDirectory scratch_;
    ClockGuard clock_;
    audit::Logger logger_;
    std::optional<RegistrationServer> running_;
};

// A registration proof: 32 bytes made from a seed, as hex.
inline std::string proofHex(std::uint8_t seed) {
    crypto::Bytes proof(32);
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return crypto::hexEncode(proof);
}

inline crypto::Bytes proofBytes(std::uint8_t seed) { return *crypto::hexDecode(proofHex(seed)); }

inline crypto::Bytes base64(const nlohmann::json& value) {
    auto bytes = crypto::base64Decode(value.get<std::string>());
    EXPECT_TRUE(bytes) << value;
    return bytes ? *bytes : crypto::Bytes{};
}

}  // namespace zuv41::web::testing
