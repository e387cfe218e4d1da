#pragma once
// One-shot timers for the stores whose entries expire. Stores take their
// timer service from outside, so tests can hand them one they move forward
// by hand; the real one is a TimerQueue (web/http/timer_queue.hpp).
#include <chrono>
#include <functional>
#include <memory>

namespace zuv41::web::http {

class TimerService {
public:
    virtual ~TimerService() = default;
    // Runs `task` once, `delay` from now, on a thread of the service's.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The timer service of the process's stores; never destroyed.
std::shared_ptr<TimerService> processTimers();

}  // namespace zuv41::web::http
