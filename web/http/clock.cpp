/*
 * Provides the process's ServiceClock: a SystemClock whose timers go to one lazily started
 * TimerThread, kept in a mutex-guarded slot that tests can replace. TimerThread keeps entries in a
 * multimap keyed by steady-clock deadline. schedule inserts an entry and wakes the thread, cancel
 * removes a still-queued entry, and run pops due entries and calls them with the lock released.
 */
#include "web/http/clock.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace zuv41::web::http {
namespace {

using Steady = std::chrono::steady_clock;

// One thread runs every timer of the process in deadline order. It starts
// with the first timer and lives until the process ends.
class TimerThread {
public:
    struct Entry;
    using Queue = std::multimap<Steady::time_point, std::shared_ptr<Entry>>;

    // Entry is the handle given to callers; position lets cancel erase it directly, and queued
    // tells cancel whether it is still in the queue.
    struct Entry final : TimerHandle {
        TimerThread* owner = nullptr;
        std::function<void()> fn;
        Queue::iterator position;
        bool queued = false;  // guarded by the owner's lock

        void cancel() override { owner->cancel(*this); }
    };

    std::shared_ptr<TimerHandle> schedule(Duration delay, std::function<void()> fn) {
        auto entry = std::make_shared<Entry>();
        entry->owner = this;
        entry->fn = std::move(fn);
        // Deadlines use steady_clock, so changing the system time does not move timers, while
        // now() reports system time.
        const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(delay);
        std::lock_guard lock(lock_);
        entry->position = queue_.emplace(deadline, entry);
        entry->queued = true;
        // Under the lock, so the worker thread is started exactly once, by the first schedule.
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        // Wakes run so it re-reads the earliest deadline, which may now be this new entry.
        changed_.notify_all();
        return entry;
    }

private:
    void cancel(Entry& entry) {
        // Declared before the guard, so the dropped callback is destroyed after the lock is
        // released.
        std::function<void()> dropped;
        std::lock_guard lock(lock_);
        if (!entry.queued) return;
        entry.queued = false;
        dropped = std::move(entry.fn);
        queue_.erase(entry.position);
    }

    [[noreturn]] void run() {
        std::unique_lock lock(lock_);
        for (;;) {
            if (queue_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto deadline = queue_.begin()->first;
            if (Steady::now() < deadline) {
                changed_.wait_until(lock, deadline);
                continue;
            }
            // Marked not queued before unlocking, so a cancel during the callback returns at once
            // instead of erasing a stale position.
            std::shared_ptr<Entry> entry = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            entry->queued = false;
            std::function<void()> fn = std::move(entry->fn);
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                core::logf("timer: callback failed: {}", e.what());
            } catch (...) {
                core::logLine("timer: callback failed");
            }
            // fn is destroyed before relocking, so its captures are released outside the lock.
            fn = nullptr;
            lock.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    Queue queue_;
    bool started_ = false;
};

class SystemClock final : public ServiceClock {
public:
    TimePoint now() override { return Clock::now(); }
    std::shared_ptr<TimerHandle> after(Duration delay, std::function<void()> fn) override {
        // Never destroyed: its thread runs until the process ends.
        static TimerThread* const timers = new TimerThread;
        return timers->schedule(delay, std::move(fn));
    }
};

std::mutex clockLock;

std::shared_ptr<ServiceClock>& installedClock() {
    static std::shared_ptr<ServiceClock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace

std::shared_ptr<ServiceClock> serviceClock() {
    std::lock_guard lock(clockLock);
    return installedClock();
}

void setServiceClock(std::shared_ptr<ServiceClock> clock) {
    // A null clock puts a fresh SystemClock back; timers already scheduled on the old one still
    // fire on the shared thread.
    if (!clock) clock = std::make_shared<SystemClock>();
    std::lock_guard lock(clockLock);
    installedClock() = std::move(clock);
}

}  // namespace zuv41::web::http
