#pragma once
// The token database: every registered server (identity, key material,
// lease) and every server's bootstrap token, in memory and mirrored to
// data/zuv41/tokens.json below the working directory.
//
// The file is one JSON object, "servers" then "bootstrap_tokens", each an
// object keyed by server ID in byte order; two-space indentation and no line
// feed at the end; byte fields in Base64 (null when missing); times in
// RFC 3339 with nanoseconds (trailing zeros dropped) in the local zone, the
// zero time written 0001-01-01T00:00:00Z. The directory is created 0700, the
// file 0600. It holds private keys, so every save replaces it atomically and
// saves run one at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"
#include "web/http/timer_queue.hpp"
#include "web/http/json.hpp"

namespace zuv41::web::registration {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

inline constexpr std::string_view kTokenDirectory = "data/zuv41";
inline constexpr std::string_view kTokenFileName = "tokens.json";
inline constexpr std::string_view kTokenFile = "data/zuv41/tokens.json";

// How long a bootstrap token stays valid once stored.
inline constexpr Duration kBootstrapTokenLifetime = std::chrono::hours(24 * 365);
// How long a lease lasts after a registration, bootstrap or heartbeat.
inline constexpr Duration kServerLeaseLifetime = std::chrono::hours(24);

// The zero time: never set. Written as 0001-01-01T00:00:00Z and earlier
// than every other time.
inline constexpr TimePoint kZeroTime = TimePoint::min();

// A registered server. Empty byte fields are missing (null in JSON). The
// private fields are wiped when a record dies.
struct ServerRegistration {
    std::string ServerID;            // "server_id"
    std::string Fingerprint;         // "fingerprint"
    std::string DeviceName;          // "device_name", left out when empty
    crypto::Bytes DilithiumPublic;   // "dilithium_public"
    crypto::Bytes DilithiumPrivate;  // "dilithium_private"
    crypto::Bytes Ed25519Public;     // "ed25519_public"
    crypto::Bytes Ed25519Private;    // "ed25519_private"
    crypto::Bytes Pepper;            // "pepper"
    std::string MasterMnemonic;      // "master_mnemonic"
    std::string Address;             // "address", left out when empty
    TimePoint RegisteredAt = kZeroTime;    // "registered_at"
    TimePoint LastSeen = kZeroTime;        // "last_seen"
    TimePoint ExpiresAt = kZeroTime;       // "expires_at": end of the lease
    std::string BootstrapToken;            // "bootstrap_token", left out when empty
    TimePoint TokenExpiresAt = kZeroTime;  // "token_expires_at", always written

    ServerRegistration() = default;
    ServerRegistration(const ServerRegistration&) = default;
    ServerRegistration(ServerRegistration&&) noexcept = default;
    ServerRegistration& operator=(const ServerRegistration&) = default;
    ServerRegistration& operator=(ServerRegistration&&) noexcept = default;
    ~ServerRegistration();

    bool operator==(const ServerRegistration&) const = default;
};

// A server's current bootstrap token; the JSON keys are the field names.
struct BootstrapTokenInfo {
    std::string Token;                // "Token"
    TimePoint ExpiresAt = kZeroTime;  // "ExpiresAt"

    bool operator==(const BootstrapTokenInfo&) const = default;
};

using ServerStore = std::map<std::string, std::shared_ptr<ServerRegistration>, std::less<>>;
using BootstrapTokenStore = std::map<std::string, std::shared_ptr<BootstrapTokenInfo>, std::less<>>;

// The file's top-level object.
struct TokenDatabase {
    std::map<std::string, ServerRegistration, std::less<>> Servers;        // "servers"
    std::map<std::string, BootstrapTokenInfo, std::less<>> BootstrapTokens;  // "bootstrap_tokens"
};

// Times as the file writes them: RFC 3339 with the fraction to nanoseconds
// (trailing zeros dropped, none when zero), in the local zone ("Z" for UTC,
// else "+hh:mm"/"-hh:mm"); kZeroTime gives 0001-01-01T00:00:00Z.
[[nodiscard]] std::string formatFileTime(TimePoint time);
// RFC 3339 in whole seconds in the local zone, for replies and audit lines.
[[nodiscard]] std::string formatWholeSeconds(TimePoint time);
// Reads an RFC 3339 time with or without a fraction; 0001-01-01T00:00:00Z
// (at any offset that names that instant) reads as kZeroTime.
[[nodiscard]] Result<TimePoint> parseFileTime(std::string_view text);
// Whole seconds since 1970-01-01 UTC, rounded down; kZeroTime gives the
// seconds of 0001-01-01T00:00:00Z (-62135596800).
[[nodiscard]] std::int64_t unixSeconds(TimePoint time);

// A registration as a JSON object, members in field order.
[[nodiscard]] Json registrationJson(const ServerRegistration& registration);
// The database in the file format.
[[nodiscard]] std::string encodeTokenDatabase(const TokenDatabase& database);
// The file read back; a null record is skipped, a null map is empty,
// unknown members are ignored.
[[nodiscard]] Result<TokenDatabase> parseTokenDatabase(std::string_view text);

// The process's stores. Read and change them, and every field of their
// records, only while holding tokenStoreLock().
[[nodiscard]] ServerStore& serverStore();
[[nodiscard]] BootstrapTokenStore& bootstrapTokenStore();
[[nodiscard]] std::mutex& tokenStoreLock();

// Fills the stores from the file (once, at process start). A missing file
// is an empty database; an unreadable or unparsable one is reported in the
// log and leaves the stores empty.
void loadTokens();

// Writes both stores to the file; failures are logged, not returned (the
// result only tells tests whether the file was written).
bool saveTokens();

// 32 bytes of the system's secure random source as 64 lower-case hex
// digits. Fails only when the random source does.
[[nodiscard]] Result<std::string> generateBootstrapToken();

// Empties both stores. For tests that start the service anew.
void clearTokenStores();

}  // namespace zuv41::web::registration
