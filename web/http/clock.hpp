#pragma once
// The service's clock: the current time and one-shot timers. The stores of
// the web service take their times and their expiry timers from here, so a
// test can put a clock of its own in place and move time forward instead of
// waiting.
#include <chrono>
#include <functional>
#include <memory>

namespace zuv41::web::http {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A scheduled one-shot timer.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    // The timer will not fire after this returns (a callback already
    // running is not interrupted). Calling it again does nothing.
    virtual void cancel() = 0;
};

class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    [[nodiscard]] virtual TimePoint now() = 0;
    // Runs `fn` once, `delay` from now, on a timer thread (never on the
    // caller's), unless the handle is cancelled first. Callbacks must be
    // short: they share one thread.
    virtual std::shared_ptr<TimerHandle> after(Duration delay, std::function<void()> fn) = 0;
};

// The clock in use: the system clock unless a test put another in place.
[[nodiscard]] std::shared_ptr<ServiceClock> serviceClock();

// Puts `clock` in place; null puts the system clock back. For tests.
void setServiceClock(std::shared_ptr<ServiceClock> clock);

}  // namespace zuv41::web::http
