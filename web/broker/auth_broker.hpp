#pragma once
// The login broker of KRYL servers: the six /api/auth/ endpoints, the code
// generator and the callback to the KRYL server.
//
// A KRYL server starts a login with /api/auth/init and gets a code and a
// verify URL; the user approves it in the verification page, which posts a
// proof to /api/auth/approve; the broker then posts an AuthCallback to the
// KRYL server, or, when that fails, keeps the outcome for the KRYL server's
// poll of /api/auth/result. A login lives 300 seconds at most: every step
// checks its deadline, and a timer of the Server's timer queue removes it
// when nobody else has.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/http/http_client.hpp"
#include "web/http/request.hpp"

#include "pkg/shared/base/result.hpp"
#include "web/http/json.hpp"
#include "web/broker/pending_auth.hpp"
#include "web/http/server.hpp"

namespace zuv41::web::broker {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

inline constexpr std::chrono::seconds kAuthLifetime{300};
// The whole callback, connection to last byte of the answer.
inline constexpr std::chrono::seconds kCallbackTimeout{10};

// The username rule of init and approve: contains ":" and ends in ".yorv"
// (lower case). Nothing else about the name is checked.
inline constexpr std::string_view kUsernameFormatError =
    "Username must be in format: firstname.lastname:word1-word2-word3.yorv";
[[nodiscard]] bool usernameHasValidFormat(std::string_view username);

// The form a KRYL server's address must have, host[:port]: a host name
// (labels of letters, digits and inner hyphens, joined by dots), a dotted
// IPv4 address or a bracketed IPv6 address, and an optional decimal port
// 1-65535. Nothing else (no path, query, fragment, user information, white
// space or control characters) can reach the callback URL made from it.
[[nodiscard]] bool serverAddressIsValid(std::string_view address);

// The body posted to the KRYL server's callback URL.
struct AuthCallback {
    std::string Code;
    bool Success = false;
    std::string Username;
    std::string Pepper;  // lower-case hex; only the secret-based approval fills it
    std::string Reason;
};
// {"code", "success", "username", "pepper" and "reason" (both left out when empty)}.
[[nodiscard]] Json authCallbackJson(const AuthCallback& callback);

// 64 lower-case hex digits from 32 bytes of the system's random source.
[[nodiscard]] Result<std::string> generateAuthCode();

// "http://<server address>/auth-callback/<code>".
[[nodiscard]] std::string callbackURL(std::string_view serverAddr, std::string_view code);

// How callbacks reach KRYL servers: the limit of the whole callback, name
// lookup to last byte of the answer, and the name lookup (the system's
// unless set). Tests shorten the one and replace the other.
struct CallbackSettings {
    std::chrono::milliseconds timeout = kCallbackTimeout;
    NameLookup lookup;
};

// Posts the AuthCallback as JSON to `url` ("http://host[:port]/path") and
// gives up after `settings.timeout` in all, awaited without holding a
// thread. Only status 200 counts as delivered; any other status is the error
// "callback returned status <n>"; a transport failure comes back as it is. A
// URL that is not plain http, or whose text could change the request (white
// space or control characters, user information), is refused without
// connecting. The texts are copied as soon as it starts: they need to live
// only until it is awaited.
[[nodiscard]] boost::asio::awaitable<Status> sendCallback(std::string_view url, std::string_view code, bool success,
                                                          std::string_view username, std::string_view pepper,
                                                          std::string_view reason, CallbackSettings settings = {});

// Removes the login and, when this call was the one that removed it, closes
// its result channel. Null when the code was not there.
PendingAuthTable::Entry removePendingAuth(std::string_view code);

// The handlers; each answers 405 {"error": "Method not allowed"} to any
// method but its own.
void handleAPIAuthInit(Server& server, const Request& req, Response& res);
void handleAPIAuthStatus(const Server& server, const Request& req, Response& res);
void handleAPIAuthResult(const Server& server, const Request& req, Response& res);
boost::asio::awaitable<void> handleAPIAuthApprove(const Server& server, const CallbackSettings& callbacks,
                                                  const Request& req, Response& res);
void handleAPIAuthCancel(const Server& server, const Request& req, Response& res);
void handleAPIAuthPepper(const Server& server, const Request& req, Response& res);

// The /api/auth/approve route, its callback made as `callbacks` say. The
// Server must outlive it.
[[nodiscard]] Route approveRoute(const Server& server, CallbackSettings callbacks = {});

// Binds the six /api/auth/ routes (/api/auth/pepper behind the token guard).
// None of them runs on the compute pool: approval awaits its callback
// without holding a thread. The Server must outlive the bindings.
void installAuthBroker(Server& server);

}  // namespace zuv41::web::broker
