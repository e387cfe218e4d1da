#pragma once
// The verify URL of a pending login: /verify/<code>?user=<username>.
//
// A GET renders the verification page (template "verify"), which approves
// the login itself through /api/auth/approve with a proof made in the
// browser. A POST is the older approval that carries the master secret and
// passphrase: the service derives the user's pepper and hands it, in hex,
// to the KRYL server in the callback. Page-level refusals answer the error
// page; the POST's refusals answer JSON.
//
// A POST runs a memory-hard derivation: at most one runs per code at a time,
// and a second POST for a code whose derivation is under way is answered 429
// {"error": "Verification already in progress"} at once, on the
// connection's thread, without queueing for the compute pool.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "crypto/secure.hpp"
#include "pkg/shared/base/result.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/http/request.hpp"
#include "web/http/router.hpp"
#include "web/http/server.hpp"

namespace zuv41::web::broker {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

inline constexpr std::string_view kVerifyPrefix = "/verify/";
// Knock words derived beside the pepper by the secret-based approval.
inline constexpr int kVerifyKnockWords = 12;

// The pepper derivation of the secret-based approval (core::DerivePepper
// unless a test puts a stand-in in its place).
using PepperDerivation =
    std::function<Result<crypto::SecureBytes>(std::string_view secret, std::string_view passphrase)>;

// The codes whose secret-based verification is under way.
class VerificationsInFlight {
public:
    // Held while a verification runs; releases its code when it goes,
    // whichever way the verification ends.
    class Mark {
    public:
        Mark(VerificationsInFlight& owner, std::string code) : owner_(&owner), code_(std::move(code)) {}
        Mark(Mark&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), code_(std::move(other.code_)) {}
        Mark& operator=(Mark&&) = delete;
        ~Mark();

    private:
        VerificationsInFlight* owner_;
        std::string code_;
    };

    // The mark of `code`, or none while another one is held.
    [[nodiscard]] std::optional<Mark> tryMark(std::string_view code);
    [[nodiscard]] bool running(std::string_view code) const;

private:
    mutable std::mutex lock_;
    std::set<std::string, std::less<>> codes_;
};

// What the /verify/ route works with: the Server, the derivation, the codes
// in flight and how callbacks are made.
struct VerifyFlow {
    const Server& server;
    PepperDerivation derivePepper;
    VerificationsInFlight inFlight;
    CallbackSettings callbacks;
};

boost::asio::awaitable<void> handleVerify(VerifyFlow& flow, const Request& req, Response& res);
void handleVerifyGet(const Server& server, const Request& req, Response& res,
                     std::string_view code, std::string_view user);
boost::asio::awaitable<void> handleVerifyPost(VerifyFlow& flow, const Request& req, Response& res,
                                              std::string_view code, std::string_view user);

// The /verify/ route of a flow (which it keeps); its checks and the callback
// run on the connection's thread, the derivation on the Server's compute
// pool.
[[nodiscard]] Route verifyRoute(std::shared_ptr<VerifyFlow> flow);

// Binds /verify/ and everything below it, with core::DerivePepper. The
// Server must outlive it. A test binds verifyRoute with its own flow first.
void installVerifyFlow(Server& server);

}  // namespace zuv41::web::broker
