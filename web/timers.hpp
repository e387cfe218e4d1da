#pragma once
// One-shot timers for the stores whose entries expire. Stores take their
// timer service from outside, so tests can hand them one they move forward
// by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zuv41::web {

class TimerService {
public:
    virtual ~TimerService() = default;
    // Runs `task` once, `delay` from now, on a thread of the service's.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The real service: one thread runs every due task in order of its due time
// (the steady clock). A task that throws is dropped; later tasks still run.
// Tasks not yet due when the service dies never run.
class ThreadTimerService final : public TimerService {
public:
    ThreadTimerService();
    ~ThreadTimerService() override;
    ThreadTimerService(const ThreadTimerService&) = delete;
    ThreadTimerService& operator=(const ThreadTimerService&) = delete;

    void after(std::chrono::milliseconds delay, std::function<void()> task) override;

private:
    using Due = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
    void run();

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<Due, std::function<void()>> tasks_;
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

// The timer service of the process's stores; never destroyed.
std::shared_ptr<TimerService> processTimers();

}  // namespace zuv41::web
