#pragma once
// A clock that only moves when the test says so, the process's timer queue
// run by one, and the guards that put it in place and set the local time
// zone for one test.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "web/http/timer_queue.hpp"

namespace zuv41::web::testing {
using namespace http;

// Starts at a fixed instant (or the one given) and moves only when told to.
class ManualClock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000))) : now_(start) {}

    TimePoint now() const {
        std::lock_guard lock(lock_);
        return now_;
    }
    void advance(Duration by) {
        std::lock_guard lock(lock_);
        now_ += by;
    }

private:
    mutable std::mutex lock_;
    TimePoint now_;
};

// The process's timer queue run by a ManualClock.
class ProcessClock {
public:
    explicit ProcessClock(TimePoint start) : clock_(start) {}

    TimePoint now() const { return clock_.now(); }

    // Moves time forward and returns once every timer that fell due has
    // run, in deadline order.
    void advance(Duration by) {
        clock_.advance(by);
        processTimers().drain();
    }

    // Waits until at least `count` timers are scheduled (a long poll has
    // started waiting once its timer is there).
    void waitForTimers(std::size_t count) { processTimers().waitUntilPending(count); }

    std::size_t pendingTimers() { return processTimers().pending(); }

private:
    ManualClock clock_;
};

// Puts a manual clock in place of the process queue's for the guard's
// lifetime; the queue starts empty.
class ClockGuard {
public:
    explicit ClockGuard(TimePoint start) : clock_(std::make_shared<ProcessClock>(start)) {
        processTimers().setClock([clock = clock_] { return clock->now(); });
    }
    ~ClockGuard() { processTimers().setClock([] { return Clock::now(); }); }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
    ProcessClock& operator*() const { return *clock_; }
    ProcessClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<ProcessClock> clock_;
};

// Sets the local time zone (a POSIX TZ value) for the guard's lifetime.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = ::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> previous_;
};

// A time given as Unix seconds and nanoseconds.
inline TimePoint unixTime(std::int64_t seconds, std::int64_t nanos = 0) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                 std::chrono::nanoseconds(nanos)));
}

}  // namespace zuv41::web::testing
