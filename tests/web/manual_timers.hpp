#pragma once
// A timer service whose clock only moves when the test moves it.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "web/http/timers.hpp"

namespace zuv41::web::testing {
using namespace http;

class ManualTimers final : public TimerService {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard lock(lock_);
        tasks_.emplace(std::pair{now_ + delay, sequence_++}, std::move(task));
    }

    // Moves the clock forward, running every task that falls due on the
    // way, in order of due time, on the calling thread.
    void advance(std::chrono::milliseconds by) {
        std::unique_lock lock(lock_);
        const auto until = now_ + by;
        while (!tasks_.empty() && tasks_.begin()->first.first <= until) {
            auto node = tasks_.extract(tasks_.begin());
            now_ = node.key().first;
            lock.unlock();
            node.mapped()();
            lock.lock();
        }
        now_ = until;
    }

    std::size_t pending() const {
        std::lock_guard lock(lock_);
        return tasks_.size();
    }

private:
    mutable std::mutex lock_;
    std::chrono::milliseconds now_{0};
    unsigned long sequence_ = 0;
    std::map<std::pair<std::chrono::milliseconds, unsigned long>, std::function<void()>> tasks_;
};

}  // namespace zuv41::web::testing
