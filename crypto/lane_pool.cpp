#include "crypto/lane_pool.hpp"

#include <algorithm>
#include <atomic>

namespace zuv41::crypto {

struct LanePool::Job {
    Task task = nullptr;
    void* context = nullptr;
    std::uint32_t count = 0;
    std::atomic<std::uint32_t> next{0};  // the next index to claim
    std::uint32_t helpersWanted = 0;     // pool threads that may still join
    std::uint32_t helpersActive = 0;     // pool threads working on it
    std::condition_variable helpersDone;

    // Claims and runs indices until none is left.
    void drain() noexcept {
        for (std::uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(context, i);
    }
};

LanePool::~LanePool() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void LanePool::run(std::uint32_t count, Task task, void* context) {
    if (count == 0) return;
    Job job;
    job.task = task;
    job.context = context;
    job.count = count;
    bool shared = false;
    {
        std::lock_guard lock(lock_);
        const std::uint32_t wanted = std::min<std::uint32_t>(count - 1, limit_);
        // Threads start when a run first needs them and stay.
        while (threads_.size() < wanted && !stopping_) threads_.emplace_back([this] { work(); });
        job.helpersWanted = std::min<std::uint32_t>(wanted, static_cast<std::uint32_t>(threads_.size()));
        shared = job.helpersWanted > 0;
        if (shared) jobs_.push_back(&job);
    }
    if (shared) wake_.notify_all();
    job.drain();
    // Every index is claimed: no thread may join from now on, and those that
    // did are finishing the indices they hold.
    std::unique_lock lock(lock_);
    if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
    job.helpersDone.wait(lock, [&] { return job.helpersActive == 0; });
}

std::size_t LanePool::threads() const {
    std::lock_guard lock(lock_);
    return threads_.size();
}

void LanePool::work() {
    std::unique_lock lock(lock_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Job& job = *jobs_.front();
        if (--job.helpersWanted == 0) jobs_.pop_front();
        ++job.helpersActive;
        lock.unlock();
        job.drain();
        lock.lock();
        if (--job.helpersActive == 0) job.helpersDone.notify_one();
    }
}

LanePool& argon2LanePool() {
    // Never destroyed: a derivation on another thread may still be running
    // while the process exits. The threads wait idle until then.
    static LanePool* const pool = [] {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        return new LanePool(cores - 1);
    }();
    return *pool;
}

}  // namespace zuv41::crypto
