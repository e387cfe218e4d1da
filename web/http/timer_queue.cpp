/*
 * Runs one-shot tasks on a single lazily started thread, ordered by deadline in a multimap guarded
 * by one mutex. schedule inserts a shared Entry and returns a Handle holding only a weak pointer
 * to it. run sleeps until the earliest deadline, moves the due tasks out under the lock and runs
 * them with the lock released. cancel erases through the entry's stored iterator, but only while
 * its queued flag is set. drain and waitUntilPending wait on condition variables that run and
 * schedule signal.
 */
#include "web/http/timer_queue.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace zuv41::web::http {

namespace {

// A task that throws is dropped; the tasks after it still run.
void runGuarded(const TimerQueue::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        core::logf("timer: a scheduled task failed: {}", e.what());
    } catch (...) {
        core::logLine("timer: a scheduled task failed");
    }
}

}  // namespace

TimerQueue::TimerQueue() : now_([] { return Clock::now(); }) {}

TimerQueue::~TimerQueue() { stop(); }

void TimerQueue::setClock(NowFunction now) {
    // Declared before the guard, so the old entries and their tasks are destroyed after the lock
    // is released.
    Entries dropped;
    std::lock_guard guard(lock_);
    now_ = std::move(now);
    // Cleared so that a later Handle::cancel does not erase through an iterator into the
    // swapped-out map.
    for (auto& [when, entry] : entries_) entry->queued = false;
    dropped.swap(entries_);
    wake_.notify_all();
}

TimerQueue::TimePoint TimerQueue::now() const {
    // The clock is copied under the lock but called outside it, so a slow clock does not hold the
    // lock.
    NowFunction now;
    {
        std::lock_guard guard(lock_);
        now = now_;
    }
    return now();
}

TimerQueue::Handle TimerQueue::schedule(TimePoint when, Task task) {
    auto entry = std::make_shared<Entry>();
    entry->owner = this;
    entry->task = std::move(task);
    std::lock_guard guard(lock_);
    // An empty Handle: its cancel finds no entry and does nothing.
    if (stopped_) return {};
    // The multimap inserts equal keys after existing ones, which keeps same-deadline entries in
    // scheduling order.
    entry->position = entries_.emplace(when, entry);
    entry->queued = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
    scheduled_.notify_all();
    return Handle(entry);
}

void TimerQueue::Handle::cancel() {
    if (auto entry = entry_.lock()) entry->owner->cancel(*entry);
    entry_.reset();
}

void TimerQueue::cancel(Entry& entry) {
    Task dropped;
    std::lock_guard guard(lock_);
    if (!entry.queued) return;
    entry.queued = false;
    dropped = std::move(entry.task);
    entries_.erase(entry.position);
}

bool TimerQueue::dueLocked() const { return !entries_.empty() && entries_.begin()->first <= now_(); }

void TimerQueue::run() {
    std::unique_lock guard(lock_);
    while (!stopped_) {
        if (!dueLocked()) {
            idle_.notify_all();
            auto sleep = kMaxSleep;
            if (!entries_.empty()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(entries_.begin()->first - now_());
                // A deadline 0.4 ms away truncates to 0 ms and sleeps 1 ms; one 5 s away sleeps
                // 1000 ms.
                sleep = std::clamp(left, std::chrono::milliseconds(1), kMaxSleep);
            }
            wake_.wait_for(guard, sleep);
            continue;
        }
        std::vector<Task> due;
        while (dueLocked()) {
            Entry& entry = *entries_.begin()->second;
            entry.queued = false;
            due.push_back(std::move(entry.task));
            entries_.erase(entries_.begin());
        }
        // Set before unlocking, so drain cannot return while the taken tasks are still running.
        running_ = true;
        guard.unlock();
        for (Task& task : due) runGuarded(task);
        // Destroys the tasks' captured state before the lock is taken again.
        due.clear();
        guard.lock();
        running_ = false;
    }
    idle_.notify_all();
}

void TimerQueue::drain() {
    std::unique_lock guard(lock_);
    if (!thread_.joinable()) return;
    wake_.notify_all();
    idle_.wait(guard, [this] { return stopped_ || (!running_ && !dueLocked()); });
}

void TimerQueue::stop() {
    std::thread thread;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        entries_.clear();
        // Joined outside the lock, because run must take the lock to see stopped_.
        thread = std::move(thread_);
        wake_.notify_all();
        scheduled_.notify_all();
    }
    if (thread.joinable()) thread.join();
}

std::size_t TimerQueue::pending() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void TimerQueue::waitUntilPending(std::size_t count) const {
    std::unique_lock guard(lock_);
    scheduled_.wait(guard, [&] { return stopped_ || entries_.size() >= count; });
}

TimerQueue& processTimers() {
    // Never destroyed: expiring entries may be due while the process exits.
    static auto* const timers = new TimerQueue;
    return *timers;
}

}  // namespace zuv41::web::http
