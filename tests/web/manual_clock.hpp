#pragma once
// A service clock that only moves when the test says so, and the guards
// that put it in place and set the local time zone for one test.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/http/clock.hpp"

namespace zuv41::web::testing {
using namespace http;

class ManualClock final : public ServiceClock, public std::enable_shared_from_this<ManualClock> {
public:
    explicit ManualClock(TimePoint start) : now_(start) {}

    TimePoint now() override {
        std::lock_guard lock(lock_);
        return now_;
    }

    std::shared_ptr<TimerHandle> after(Duration delay, std::function<void()> fn) override {
        auto timer = std::make_shared<Timer>();
        timer->owner = weak_from_this();
        timer->fn = std::move(fn);
        std::lock_guard lock(lock_);
        timer->deadline = now_ + std::chrono::duration_cast<Clock::duration>(delay);
        timers_.push_back(timer);
        changed_.notify_all();
        return timer;
    }

    // Moves time forward and runs every timer that fell due, in deadline
    // order, on the calling thread.
    void advance(Duration by) {
        std::vector<std::shared_ptr<Timer>> due;
        {
            std::lock_guard lock(lock_);
            now_ += std::chrono::duration_cast<Clock::duration>(by);
            auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                               [&](const auto& t) { return t->deadline > now_; });
            due.assign(split, timers_.end());
            timers_.erase(split, timers_.end());
        }
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
        for (auto& timer : due) {
            if (auto fn = std::move(timer->fn)) fn();
        }
    }

    // Waits until at least `count` timers are scheduled (a long poll has
    // started waiting once its timer is there).
    void waitForTimers(std::size_t count) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return timers_.size() >= count; });
    }

    std::size_t pendingTimers() {
        std::lock_guard lock(lock_);
        return timers_.size();
    }

private:
    struct Timer final : TimerHandle {
        std::weak_ptr<ManualClock> owner;
        TimePoint deadline;
        std::function<void()> fn;
        void cancel() override {
            if (auto clock = owner.lock()) clock->drop(this);
        }
    };

    void drop(Timer* timer) {
        std::shared_ptr<Timer> keep;
        std::lock_guard lock(lock_);
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const auto& t) { return t.get() == timer; });
        if (it == timers_.end()) return;
        keep = *it;
        timers_.erase(it);
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    TimePoint now_;
    std::vector<std::shared_ptr<Timer>> timers_;
};

// Puts a manual clock in place for the guard's lifetime.
class ClockGuard {
public:
    explicit ClockGuard(TimePoint start) : clock_(std::make_shared<ManualClock>(start)) { setServiceClock(clock_); }
    ~ClockGuard() { setServiceClock(nullptr); }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
    ManualClock& operator*() const { return *clock_; }
    ManualClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<ManualClock> clock_;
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
