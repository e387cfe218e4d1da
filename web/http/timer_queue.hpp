#pragma once
// One-shot timers of the web service on a single thread.
//
// Every timer of a Server (the expiry of each pending login, and whatever
// else needs one) is an entry in one ordered queue; one thread sleeps until
// the earliest entry is due, runs every due entry in deadline order, and
// sleeps again. So a thousand pending logins cost a thousand queue entries,
// not a thousand sleeping threads.
//
// The queue reads the time from a clock that tests may replace: they move
// their clock forward and call drain(), which wakes the thread and returns
// once every entry due by then has run. The thread starts with the first
// entry and stops (dropping entries not yet due) in stop() or the
// destructor, which wait for a running entry to finish. A task that throws
// is dropped; the tasks after it still run.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "web/http/timers.hpp"

namespace zuv41::web::http {

class TimerQueue final : public TimerService {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;
    using NowFunction = std::function<TimePoint()>;
    using Task = std::function<void()>;

    TimerQueue();
    ~TimerQueue() override;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Replaces the clock (the system clock unless set). Set it before the
    // first entry is scheduled.
    void setClock(NowFunction now);
    [[nodiscard]] TimePoint now() const;

    // Runs `task` on the timer thread once the clock reaches `when`.
    // Entries with the same deadline run in the order they were scheduled.
    // After stop() the task is dropped.
    void schedule(TimePoint when, Task task);
    // Runs `task` once `delay` has passed on the queue's clock.
    void after(std::chrono::milliseconds delay, Task task) override { schedule(now() + delay, std::move(task)); }

    // Wakes the thread and waits until no entry due by the clock's current
    // time is waiting or running.
    void drain();

    // Drops every entry and ends the thread; a running entry finishes first.
    void stop();

    // Entries waiting (due or not).
    [[nodiscard]] std::size_t pending() const;

private:
    void run();
    [[nodiscard]] bool dueLocked() const;

    // Longest sleep between two looks at the clock, so that a clock that
    // jumps (or is moved by a test without drain) is noticed soon.
    static constexpr std::chrono::milliseconds kMaxSleep{1000};

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    NowFunction now_;
    std::multimap<TimePoint, Task> entries_;
    bool running_ = false;  // the thread is running entries
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace zuv41::web::http
