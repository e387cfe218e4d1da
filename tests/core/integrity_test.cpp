// The core's gate over the fingerprint list: the once-only load, the hourly
// re-check and the periodic check. The published lists come from the test
// binary's global environment (derivation_environment.cpp).
#include "core/integrity.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"

namespace {

using namespace zuv41;
using namespace zuv41::core;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using SystemClock = std::chrono::system_clock;

// ---------------------------------------------------------------- the load

// Runs in a fresh process (see below), where nothing has loaded the core copy
// yet. Returns what went wrong, or nothing.
std::string racingFirstLoadsInAFreshProcess() {
    settings().debugOutput = true;
    ::testing::internal::CaptureStdout();
    std::latch start(2);
    Status first, second;
    std::thread a([&] {
        start.arrive_and_wait();
        first = EnsureWordlistLoaded();
    });
    std::thread b([&] {
        start.arrive_and_wait();
        second = EnsureWordlistLoaded();
    });
    a.join();
    b.join();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    std::string problems;
    if (!first || !second) problems += "a racing first call failed\n";
    const std::string expected =
        "[DEBUG] Wordlists loaded and verified:\n"
        "  • First names:    9000 words\n"
        "  • Last names:     9000 words\n"
        "  • Fingerprint:    2048 words\n";
    if (printed != expected) problems += "the load step printed:\n" + printed + "\n";

    ::testing::internal::CaptureStdout();
    const Status later = EnsureWordlistLoaded();
    const std::string printedLater = ::testing::internal::GetCapturedStdout();
    if (!later) problems += "a later call failed\n";
    if (!printedLater.empty()) problems += "a later call printed:\n" + printedLater;
    if (coreWordlist() != wordlists::FingerprintWords()) problems += "the core copy differs\n";
    return problems;
}

TEST(IntegrityLoadDeathTest, RacingFirstCallersShareOneLoadThatPrintsItsCountsOnce) {
    // The core copy is loaded once per process, so this runs in a freshly
    // started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problems = racingFirstLoadsInAFreshProcess();
            std::fputs(problems.empty() ? "load ok\n" : problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "load ok");
}

TEST(IntegrityLoad, CoreCopyAndIndexMatchThePublishedFingerprintList) {
    ASSERT_TRUE(EnsureWordlistLoaded());
    const auto& published = wordlists::FingerprintWords();
    ASSERT_EQ(published.size(), 2048u);
    EXPECT_EQ(coreWordlist(), published);
    ASSERT_EQ(coreWordIndex().size(), 2048u);
    for (std::size_t i = 0; i < published.size(); ++i) {
        const auto it = coreWordIndex().find(published[i]);
        ASSERT_NE(it, coreWordIndex().end()) << published[i];
        ASSERT_EQ(it->second, i) << published[i];
    }
}

// ---------------------------------------------------------------- the re-check

TEST(IntegrityCompare, SpotChecksTenPositionsAfterTheLengths) {
    const std::vector<std::string> source = wordlists::FingerprintWords();
    ASSERT_EQ(source.size(), 2048u);
    const auto changedAt = [&](std::vector<std::size_t> positions) {
        std::vector<std::string> copy = source;
        for (std::size_t p : positions) copy[p] += "x";
        return copy;
    };
    std::vector<std::string> shorter(source.begin(), source.end() - 1);
    std::vector<std::string> hundred(source.begin(), source.begin() + 100);
    std::vector<std::string> hundredChanged = hundred;
    hundredChanged[37] = "changed";  // sampled as (1 * 137) % 100

    struct Case {
        const char* what;
        std::vector<std::string> local;
        std::vector<std::string> source;
        std::string error;  // empty: passes
    };
    const Case cases[] = {
        {"identical copies", source, source, ""},
        {"one word short", shorter, source, "wordlist length mismatch: local=2047, source=2048"},
        {"the source longer", source, shorter, "wordlist length mismatch: local=2048, source=2047"},
        {"the last sampled position", changedAt({1233}), source, "wordlist corruption detected at index 1233"},
        {"the first difference wins", changedAt({1233, 137}), source, "wordlist corruption detected at index 137"},
        {"position 0", changedAt({0}), source, "wordlist corruption detected at index 0"},
        {"a position that is not sampled", changedAt({1, 2047}), source, ""},
        {"positions wrap at the length", hundredChanged, hundred, "wordlist corruption detected at index 37"},
        {"both empty", {}, {}, "wordlist is empty: nothing to compare"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Status st = compareWithPublished(c.local, c.source);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
        }
    }
}

// Drives the staleness clock by hand. Every test starts a fresh hour at
// base_, far beyond any earlier check, by running one re-check there.
class IntegrityClock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureWordlistLoaded());
        static int runs = 0;
        base_ = SystemClock::now() + 1000h * ++runs;
        now_.store(base_);
        setIntegrityClockForTesting([this] { return now_.load(); });
        const Status st = VerifyWordlistIntegrity();
        ASSERT_TRUE(st) << st.error().message;
    }
    void TearDown() override { setIntegrityClockForTesting({}); }

    void at(SystemClock::duration sinceBase) { now_.store(base_ + sinceBase); }

    static void expectStatus(const char* status) {
        const IntegrityStatus got = GetWordlistIntegrity();
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.status, status);
        EXPECT_FALSE(got.error) << got.error->message;
    }

    SystemClock::time_point base_;
    std::atomic<SystemClock::time_point> now_;
};

TEST_F(IntegrityClock, FreshChecksDoNothingAndAStaleOneRenewsTheHour) {
    expectStatus("verified");

    at(30min);
    ASSERT_TRUE(VerifyWordlistIntegrity());
    at(1h);  // exactly one hour old is still fresh
    expectStatus("verified");
    ASSERT_TRUE(VerifyWordlistIntegrity());

    // Had either fresh call re-checked, the last check would be younger.
    at(1h + 1s);
    expectStatus("needs_verification");

    ASSERT_TRUE(VerifyWordlistIntegrity());  // stale: re-checks
    expectStatus("verified");
    at(2h + 1s);
    expectStatus("verified");
    at(2h + 2s);
    expectStatus("needs_verification");
}

// ---------------------------------------------------------------- the periodic check

TEST(IntegrityPeriodic, IntervalMustBePositive) {
    for (auto interval : {0ns, -1ns, std::chrono::nanoseconds(-1h)}) {
        const Status st = startPeriodicIntegrityCheck(interval);
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().message, HasSubstr("interval must be positive"));
    }
}

// Stands in for the wait between passes: each tick lets one pass run.
class Stepper {
public:
    bool sleep(std::chrono::nanoseconds interval) {
        std::unique_lock lock(mutex_);
        lastInterval_ = interval;
        ++waits_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return ticks_ > 0 || released_; });
        if (released_) return false;
        --ticks_;
        return true;
    }
    // True once the loop has entered its n-th wait.
    bool reachedWait(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return waits_ >= n; });
    }
    void tick() {
        std::lock_guard lock(mutex_);
        ++ticks_;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::chrono::nanoseconds lastInterval() {
        std::lock_guard lock(mutex_);
        return lastInterval_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waits_ = 0;
    int ticks_ = 0;
    bool released_ = false;
    std::chrono::nanoseconds lastInterval_{};
};

TEST_F(IntegrityClock, APeriodicPassLogsItsResultAndLeavesTheLastCheckAlone) {
    auto stepper = std::make_shared<Stepper>();
    setIntegritySleepForTesting([stepper](std::chrono::nanoseconds d) { return stepper->sleep(d); });
    const Status started = startPeriodicIntegrityCheck(250ms);
    setIntegritySleepForTesting({});
    ASSERT_TRUE(started) << started.error().message;
    // Ends the loop however the test ends.
    const std::unique_ptr<Stepper, void (*)(Stepper*)> stop(stepper.get(), [](Stepper* s) { s->release(); });

    // The first pass comes one interval after the start.
    ASSERT_TRUE(stepper->reachedWait(1));
    EXPECT_EQ(stepper->lastInterval(), 250ms);

    at(2h);
    ::testing::internal::CaptureStderr();
    stepper->tick();
    const bool passed = stepper->reachedWait(2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(passed);

    const auto started_at = log.find("🔐 Performing periodic wordlist integrity check...\n");
    const auto passed_at = log.find("✅ Periodic wordlist verification passed\n");
    ASSERT_NE(started_at, std::string::npos) << log;
    ASSERT_NE(passed_at, std::string::npos) << log;
    EXPECT_LT(started_at, passed_at);
    // A stale copy is still ok for monitoring: no warning line.
    EXPECT_THAT(log, Not(HasSubstr("Core wordlist integrity check")));
    EXPECT_THAT(log, Not(HasSubstr("CRITICAL")));

    // The periodic check reports only; it does not renew the hour.
    expectStatus("needs_verification");
}

}  // namespace
