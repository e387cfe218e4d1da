#pragma once
// Pending logins: the table the login broker, the verification page and the
// identity registration page share. A PendingAuth is never changed once it
// is stored; its result channel holds at most one AuthResult and is closed
// exactly once, by whichever step removed the login from the table.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "web/http/pending_limit.hpp"
#include "web/http/timer_queue.hpp"

namespace zuv41::web::broker {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// The outcome offered to the poller.
struct AuthResult {
    bool Success = false;
    std::string Username;
    crypto::Bytes Pepper;
    std::vector<std::string> KnockWords;
    std::string ServerFingerprint;
    std::string Reason;
};

// A queue of capacity one. Offering never blocks; taking never waits.
class ResultChannel {
public:
    enum class Offer { Taken, Full };

    // Full when a result is already waiting or the channel is closed.
    Offer offer(AuthResult result);
    // The waiting result, if any; none once the channel is closed.
    std::optional<AuthResult> tryTake();
    // Closes the channel; true only for the call that closed it.
    bool close();
    [[nodiscard]] bool closed() const;

private:
    mutable std::mutex lock_;
    std::optional<AuthResult> slot_;
    bool closed_ = false;
};

struct PendingAuth {
    std::string Code;
    std::string Username;
    std::string ServerAddr;
    std::string ServerID;
    TimePoint ExpiresAt;
    std::shared_ptr<ResultChannel> ResultChan;
    TimePoint CreatedAt;
    std::string CallbackURL;
};

// Pending logins held at once, unless set otherwise.
inline constexpr std::size_t kMaxPendingLogins = 10'000;

// A concurrent map from code to login.
class PendingAuthTable : public http::PendingTable<const PendingAuth> {
public:
    PendingAuthTable() : PendingTable(kMaxPendingLogins) {}
};

// The process's table of pending logins.
PendingAuthTable& pendingAuths();

}  // namespace zuv41::web::broker
