#pragma once
// One-shot timers of the web service on a single thread: the service's one
// timer facility, and the clock its stores and handlers read.
//
// Every timer (the expiry of each pending login, setup and session, a long
// poll's wait, and whatever else needs one) is an entry in one ordered
// queue; one thread sleeps until the earliest entry is due, runs every due
// entry in deadline order, and sleeps again. So a thousand pending logins
// cost a thousand queue entries, not a thousand sleeping threads.
//
// The queue reads the time from a clock that tests may replace: they move
// their clock forward and call drain(), which wakes the thread and returns
// once every entry due by then has run. The thread starts with the first
// entry and stops (dropping entries not yet due) in stop() or the
// destructor, which wait for a running entry to finish. A task that throws
// is dropped; the tasks after it still run.
//
// Each Server has a queue of its own (Server::timers()); the stores that
// belong to the process rather than to one Server use processTimers().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zuv41::web::http {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

class TimerQueue {
public:
    using Clock = http::Clock;
    using TimePoint = http::TimePoint;
    using NowFunction = std::function<TimePoint()>;
    using Task = std::function<void()>;

private:
    struct Entry;
    using Entries = std::multimap<TimePoint, std::shared_ptr<Entry>>;

public:

    // A scheduled entry. cancel() drops it unless it has run or is running;
    // calling it again does nothing. A handle must not be cancelled after
    // its queue is gone.
    class Handle {
    public:
        Handle() = default;
        void cancel();

    private:
        friend class TimerQueue;
        explicit Handle(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::weak_ptr<Entry> entry_;
    };

    TimerQueue();
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Replaces the clock (the system clock unless set). The entries waiting
    // are dropped: their due times were read from the clock replaced.
    void setClock(NowFunction now);
    [[nodiscard]] TimePoint now() const;

    // Runs `task` on the timer thread once the clock reaches `when`.
    // Entries with the same deadline run in the order they were scheduled.
    // After stop() the task is dropped.
    Handle schedule(TimePoint when, Task task);
    // Runs `task` once `delay` has passed on the queue's clock.
    Handle after(Clock::duration delay, Task task) { return schedule(now() + delay, std::move(task)); }

    // Wakes the thread and waits until no entry due by the clock's current
    // time is waiting or running.
    void drain();

    // Drops every entry and ends the thread; a running entry finishes first.
    void stop();

    // Entries waiting (due or not).
    [[nodiscard]] std::size_t pending() const;
    // Waits until at least `count` entries are waiting (tests: a long poll
    // has started waiting once its timer is there).
    void waitUntilPending(std::size_t count) const;

private:
    struct Entry {
        TimerQueue* owner = nullptr;
        Task task;
        Entries::iterator position;
        bool queued = false;  // guarded by the owner's lock
    };

    void run();
    void cancel(Entry& entry);
    [[nodiscard]] bool dueLocked() const;

    // Longest sleep between two looks at the clock, so that a clock that
    // jumps (or is moved by a test without drain) is noticed soon.
    static constexpr std::chrono::milliseconds kMaxSleep{1000};

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    mutable std::condition_variable scheduled_;
    NowFunction now_;
    Entries entries_;
    bool running_ = false;  // the thread is running entries
    bool stopped_ = false;
    std::thread thread_;
};

// The queue of the stores that belong to the process (pending setups, the
// bootstrap and token records, mnemonic sessions); never destroyed.
[[nodiscard]] TimerQueue& processTimers();

}  // namespace zuv41::web::http
