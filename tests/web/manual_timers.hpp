#pragma once
// A timer queue whose clock only moves when the test moves it.
#include <chrono>

#include "tests/web/manual_clock.hpp"
#include "web/http/timer_queue.hpp"

namespace zuv41::web::testing {
using namespace http;

class ManualTimers final : public TimerQueue {
public:
    ManualTimers() {
        setClock([this] { return clock_.now(); });
    }
    // The queue's thread reads this clock: it stops before the clock goes.
    ~ManualTimers() { stop(); }

    // Moves the clock forward and returns once every task that fell due on
    // the way has run, in order of due time.
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        drain();
    }

private:
    ManualClock clock_{TimePoint(std::chrono::hours(1))};
};

}  // namespace zuv41::web::testing
