/*
 * Keeps this process's own copy of the fingerprint word list and decides whether derivations may
 * trust it. EnsureWordlistLoaded runs a full verification once, copies the list, indexes it and
 * stamps the time. VerifyWordlistIntegrity re-checks that copy against the published list once the
 * stamp is over an hour old. GetWordlistIntegrity reports the state, and a runner thread logs
 * periodic passes until exit. integrityLock guards the copy and stamp, while seamMutex guards the
 * test clock and sleeper.
 */
#include "core/integrity.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"

namespace zuv41::core {

namespace {

using SystemClock = std::chrono::system_clock;

// How long a successful load or re-check stays fresh.
constexpr auto integrityInterval = std::chrono::hours(1);

// Guards lastVerifiedAt and serialises re-checks. Always taken before the
// word-list module's own lock, never after it.
std::shared_mutex integrityLock;
// Starts at the clock's epoch, so the copy counts as stale until a load or re-check sets it.
SystemClock::time_point lastVerifiedAt{};

// Written by the load step only (under integrityLock), read freely afterwards.
std::vector<std::string> coreWords;
// Maps each word to its position; for a repeated word, emplace keeps the first position.
std::unordered_map<std::string, std::size_t> coreIndex;

std::once_flag loadOnce;
// Set by the single run of loadStep; call_once never reruns it, so a failed load is returned to
// every later caller.
Status loadOutcome;  // written once, inside loadOnce

std::mutex seamMutex;
Clock clockOverride;      // guarded by seamMutex
Sleeper sleeperOverride;  // guarded by seamMutex

// The override is copied under seamMutex and called after the lock is released, so a test clock
// never runs while seamMutex is held.
SystemClock::time_point now() {
    Clock clock;
    {
        std::lock_guard lock(seamMutex);
        clock = clockOverride;
    }
    return clock ? clock() : SystemClock::now();
}

bool isStale() {
    std::shared_lock lock(integrityLock);
    // Strictly greater: a stamp exactly one hour old is still fresh, and one second later it is
    // stale.
    return now() - lastVerifiedAt > integrityInterval;
}

void printDebugCounts() {
    std::fputs("[DEBUG] Wordlists loaded and verified:\n", stdout);
    if (auto info = wordlists::GetWordlistInfo(); info) {
        fmt::print(stdout, "  • First names:    {} words\n", info->at("firstname").count);
        fmt::print(stdout, "  • Last names:     {} words\n", info->at("lastname").count);
        fmt::print(stdout, "  • Fingerprint:    {} words\n", info->at("fingerprint").count);
    }
    std::fflush(stdout);
}

// Verification runs before the lock is taken, and the debug print runs after it is released;
// lastVerifiedAt is set only when the copy is non-empty.
Status loadStep() {
    if (auto st = wordlists::VerifyWordlists(); !st) {
        return wrap("🔐 CRITICAL: Wordlist integrity check failed", st.error());
    }
    {
        std::unique_lock lock(integrityLock);
        coreWords = wordlists::FingerprintWords();
        if (coreWords.empty()) return fail("🔐 CRITICAL: Wordlist is empty after verification");
        coreIndex.reserve(coreWords.size());
        for (std::size_t i = 0; i < coreWords.size(); ++i) coreIndex.emplace(coreWords[i], i);
        lastVerifiedAt = now();
    }
    if (settings().debugOutput) printDebugCounts();
    return {};
}

// Owns the periodic check threads; at process exit it wakes and joins them.
class PeriodicRunner {
public:
    PeriodicRunner() = default;
    PeriodicRunner(const PeriodicRunner&) = delete;
    PeriodicRunner& operator=(const PeriodicRunner&) = delete;

    // Threads are swapped out under the lock but joined outside it, because each thread's wait
    // needs mutex_ to see stopping_.
    ~PeriodicRunner() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
    }

    void start(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(body));
    }

    // Waits for `interval`; false once the process is exiting.
    bool wait(std::chrono::nanoseconds interval) {
        // Caps very long intervals at ten years, so wait_for never has to add a huge duration to
        // the current time.
        constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 10);
        std::unique_lock lock(mutex_);
        // The predicate absorbs spurious wake-ups: a false wait_for means the full interval passed
        // without stopping_ being set.
        return !wake_.wait_for(lock, std::min(interval, longest), [this] { return stopping_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Built on first use, so it is torn down before the module state above.
PeriodicRunner& runner() {
    static PeriodicRunner instance;
    return instance;
}

// Logs the outcome without refreshing lastVerifiedAt, so after an hour the status check here
// reports needs_verification, which is not logged.
void periodicPass() {
    logLine("🔐 Performing periodic wordlist integrity check...");
    if (auto st = wordlists::VerifyWordlists(); !st) {
        logf("❌ CRITICAL: Periodic wordlist verification failed: {}", st.error().message);
    } else {
        logLine("✅ Periodic wordlist verification passed");
    }
    const IntegrityStatus status = GetWordlistIntegrity();
    if (!status.ok || status.error) {
        logf("⚠️  Core wordlist integrity check: status={}, error={}", status.status,
             status.error ? status.error->message : std::string("<nil>"));
    }
}

}  // namespace

Status EnsureWordlistLoaded() {
    std::call_once(loadOnce, [] { loadOutcome = loadStep(); });
    return loadOutcome;
}

// With 100 words, the sampled positions are 0, 37, 74, 11, 48, 85, 22, 59, 96 and 33. With one
// word, every sample is position 0.
Status compareWithPublished(const std::vector<std::string>& local, const std::vector<std::string>& source) {
    if (local.size() != source.size()) {
        return fail("wordlist length mismatch: local={}, source={}", local.size(), source.size());
    }
    if (local.empty()) return fail("wordlist is empty: nothing to compare");
    for (std::size_t i = 0; i < 10; ++i) {
        const std::size_t position = (i * 137) % local.size();
        if (local[position] != source[position]) return fail("wordlist corruption detected at index {}", position);
    }
    return {};
}

Status VerifyWordlistIntegrity() {
    if (!isStale()) return {};

    // Not tested again under the write lock: callers that both found the copy
    // stale both run the re-check.
    std::unique_lock lock(integrityLock);
    if (auto st = wordlists::VerifyWordlists(); !st) return wrap("periodic wordlist verification failed", st.error());
    if (auto st = compareWithPublished(coreWords, wordlists::FingerprintWords()); !st) return st;
    // Only a passing re-check refreshes the stamp, so after a failure the next call checks again.
    lastVerifiedAt = now();
    return {};
}

IntegrityStatus GetWordlistIntegrity() {
    // The checks run in this order: load, published checksums, word count, then staleness. The
    // first failure decides the status.
    if (auto st = EnsureWordlistLoaded(); !st) return {false, "not_loaded", st.error()};
    auto checksums = wordlists::GetWordlistChecksums();
    if (!checksums) return {false, "checksum_error", checksums.error()};
    const auto expected = checksums->Fingerprint.Count;
    if (static_cast<std::int64_t>(coreWords.size()) != expected) {
        return {false, "count_mismatch",
                Error{fmt::format("fingerprint word count mismatch: expected {}, got {}", expected, coreWords.size())}};
    }
    if (isStale()) return {true, "needs_verification", std::nullopt};
    return {true, "verified", std::nullopt};
}

// The sleeper is read once here, so a later seam change affects only checks started afterwards.
// The loop sleeps before each pass, so the first pass comes one interval after the start.
Status startPeriodicIntegrityCheck(std::chrono::nanoseconds interval) {
    if (interval <= std::chrono::nanoseconds::zero()) {
        return fail("periodic integrity check interval must be positive, got {}ns", interval.count());
    }
    Sleeper sleep;
    {
        std::lock_guard lock(seamMutex);
        sleep = sleeperOverride;
    }
    PeriodicRunner& owner = runner();
    // Captures the runner by reference, which is safe because the function-local static lives
    // until exit.
    if (!sleep) sleep = [&owner](std::chrono::nanoseconds d) { return owner.wait(d); };
    owner.start([interval, sleep = std::move(sleep)] {
        while (sleep(interval)) periodicPass();
    });
    return {};
}

// Both are only meaningful after a successful EnsureWordlistLoaded; before it, they are empty.
const std::vector<std::string>& coreWordlist() { return coreWords; }
const std::unordered_map<std::string, std::size_t>& coreWordIndex() { return coreIndex; }

void setIntegrityClockForTesting(Clock clock) {
    std::lock_guard lock(seamMutex);
    clockOverride = std::move(clock);
}

void setIntegritySleepForTesting(Sleeper sleeper) {
    std::lock_guard lock(seamMutex);
    sleeperOverride = std::move(sleeper);
}

}  // namespace zuv41::core
