#pragma once
// The gate every derivation passes: the core's own verified copy of the
// fingerprint list, its hourly re-check and the periodic check of web mode.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

// Loads the core copy once (after a full verification); every call returns
// the stored outcome. Concurrent first callers wait; a failure is final.
Status EnsureWordlistLoaded();

// Re-checks the core copy against the published list when the last check is
// older than one hour.
Status VerifyWordlistIntegrity();

struct IntegrityStatus {
    bool ok = false;
    std::string status;  // not_loaded, checksum_error, count_mismatch, verified, needs_verification
    std::optional<Error> error;
};
IntegrityStatus GetWordlistIntegrity();

// Runs the periodic check on a background thread for the life of the
// process. The interval must be positive.
Status startPeriodicIntegrityCheck(std::chrono::nanoseconds interval);

// The core copy (empty before a successful load) and its word index.
const std::vector<std::string>& coreWordlist();
const std::unordered_map<std::string, std::size_t>& coreWordIndex();

// The re-check's comparison of the core copy with the published list: equal
// lengths and the same words at ten sampled positions.
Status compareWithPublished(const std::vector<std::string>& local, const std::vector<std::string>& source);

// Test seam: the clock that decides whether the last check is stale (an
// empty function restores the system clock).
using Clock = std::function<std::chrono::system_clock::time_point()>;
void setIntegrityClockForTesting(Clock clock);

// Test seam: how a periodic check started afterwards waits between passes.
// It returns false to end the loop. An empty function restores the default
// wait, which ends only at process exit.
using Sleeper = std::function<bool(std::chrono::nanoseconds)>;
void setIntegritySleepForTesting(Sleeper sleeper);

}  // namespace zuv41::core
