#pragma once
// Server setup: a KRYL server starts a setup and receives a registration
// code and a register URL, then long-polls with the code until an
// administrator has registered it from the registration page; the poll
// hands it the registration's result.
//
// Routes: POST /api/server/setup (access token), POST /api/server/poll (the
// code is the credential), /register-server and /register-identity (the
// registration page, open, with CORS headers).
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/pending_limit.hpp"
#include "web/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include "web/http/timer_queue.hpp"
#include "web/http/server.hpp"
#include "web/registration/server_setup_result.hpp"

namespace zuv41::web::registration {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// How long a setup waits for its registration.
inline constexpr Duration kServerSetupLifetime = std::chrono::hours(24);
inline constexpr std::int64_t kServerSetupLifetimeSeconds = 86400;

// How long one poll waits for a result before it answers "pending". Kept
// short of the connection's 30-second write limit so that the "pending"
// reply always reaches the poller.
inline constexpr Duration kServerPollWait = std::chrono::seconds(27);

// A queue of capacity one for the result of a setup, plus the poll's time-out.
class SetupResultChannel {
public:
    enum class Offer { Taken, Full };
    enum class Outcome { Result, Closed, TimedOut };
    struct Waited {
        Outcome outcome = Outcome::TimedOut;
        std::shared_ptr<ServerSetupResult> result;  // set for Outcome::Result
    };

    // Full when a result is already waiting or the channel is closed.
    Offer offer(std::shared_ptr<ServerSetupResult> result);
    // The waiting result, if any.
    std::shared_ptr<ServerSetupResult> tryTake();
    // Closes the channel; true only for the call that closed it.
    bool close();
    // Ends the wait of the poll with a time-out (a result already there
    // still wins).
    void timeOut();
    // Waits for a result, the close or the time-out, in that order of
    // precedence, as a coroutine: no thread is held while it waits.
    boost::asio::awaitable<Waited> asyncWait();

private:
    std::mutex lock_;
    std::shared_ptr<ServerSetupResult> slot_;
    bool closed_ = false;
    bool timedOut_ = false;
    // Wakes the coroutine waiting in asyncWait, if one is.
    std::function<void()> wake_;

    void notify();
};

struct PendingServerRegistration {
    std::string Code;
    std::string Address;
    TimePoint ExpiresAt;
    TimePoint CreatedAt;
    // The channel of the waiting poll; null while no poll waits. Guarded by mu.
    std::shared_ptr<SetupResultChannel> ResultChan;
    std::mutex mu;
};

// Pending setups held at once, unless set otherwise.
inline constexpr std::size_t kMaxPendingSetups = 1'000;

// A concurrent map from code to pending setup.
class PendingServerRegistrationTable : public http::PendingTable<PendingServerRegistration> {
public:
    PendingServerRegistrationTable() : PendingTable(kMaxPendingSetups) {}
};

// The process's pending setups.
PendingServerRegistrationTable& pendingServerRegistrations();

// The base of the register URL handed out by a setup request: getBaseURL,
// except that where the last recorded request host would decide it, the Host
// header of this (token-carrying) request itself is used.
[[nodiscard]] std::string registerURLBase(const Server& server, const Request& req);

// POST {"server_id"?, "address"?} -> 200 {"success": true, "code", "register_url", "expires_in": 86400}
void handleServerSetup(const Server& server, const Request& req, Response& res);
// POST {"code"} -> the ServerSetupResult, null when the setup expired while
// waiting, or {"status": "pending" | "not_found" | "expired"}
boost::asio::awaitable<void> handleServerPoll(const Server& server, const Request& req, Response& res);
// GET ?code&server: the registration page for a pending setup.
void handleServerRegisterPage(Server& server, const Request& req, Response& res);
// GET ?code&type&id: the registration page for a pending setup (type
// "server") or a pending login (any other type).
void handleIdentityRegisterPage(Server& server, const Request& req, Response& res);

// Binds the four routes. The Server must outlive the bindings.
void installServerSetup(Server& server);

}  // namespace zuv41::web::registration
