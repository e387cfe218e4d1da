// The timer queue's handles and clock replacement; the order of its entries
// is covered with the login broker, which is its first user.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "web/http/timer_queue.hpp"

namespace zuv41::web::http {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueueHandle, CancelledEntriesNeverRunAndANewClockDropsTheWaitingOnes) {
    std::atomic<TimePoint> now{TimePoint{} + 1h};
    TimerQueue timers;
    timers.setClock([&] { return now.load(); });
    std::atomic<int> ran{0};
    TimerQueue::Handle kept = timers.after(1s, [&] { ran += 1; });
    TimerQueue::Handle cancelled = timers.after(1s, [&] { ran += 10; });
    cancelled.cancel();
    cancelled.cancel();  // a second time does nothing
    EXPECT_EQ(timers.pending(), 1u);

    now.store(now.load() + 1s);
    timers.drain();
    EXPECT_EQ(ran.load(), 1);
    kept.cancel();  // after it ran: nothing
    TimerQueue::Handle{}.cancel();  // an empty handle: nothing

    // Entries waiting when the clock is replaced were timed by the old one.
    timers.after(1s, [&] { ran += 100; });
    timers.setClock([&] { return now.load(); });
    EXPECT_EQ(timers.pending(), 0u);
    now.store(now.load() + 1h);
    timers.drain();
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace zuv41::web::http
