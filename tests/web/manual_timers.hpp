#pragma once
// A timer queue whose clock only moves when the test moves it.
#include <chrono>
#include <mutex>

#include "web/http/timer_queue.hpp"

namespace zuv41::web::testing {
using namespace http;

class ManualTimers final : public TimerQueue {
public:
    ManualTimers() {
        setClock([this] {
            std::lock_guard lock(lock_);
            return now_;
        });
    }
    // The queue's thread reads this clock: it stops before the clock goes.
    ~ManualTimers() { stop(); }

    // Moves the clock forward and returns once every task that fell due on
    // the way has run, in order of due time.
    void advance(std::chrono::milliseconds by) {
        {
            std::lock_guard lock(lock_);
            now_ += by;
        }
        drain();
    }

private:
    std::mutex lock_;
    TimePoint now_{std::chrono::hours(1)};
};

}  // namespace zuv41::web::testing
