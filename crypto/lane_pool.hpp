#pragma once
// The threads Argon2id runs its lanes on, kept for the life of the process.
//
// A run hands the pool the segments of one slice and works on them itself
// as well: each segment is claimed by whoever comes first, the caller or an
// idle pool thread. The caller only ever waits for segments a pool thread is
// already computing, never for a thread to become free, so runs that overlap
// (several web requests) cannot hold each other up beyond sharing the cores.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zuv41::crypto {

class LanePool {
public:
    using Task = void (*)(void* context, std::uint32_t index) noexcept;

    // At most `threads` pool threads, started as runs first need them.
    explicit LanePool(std::uint32_t threads) : limit_(threads) {}
    LanePool(const LanePool&) = delete;
    LanePool& operator=(const LanePool&) = delete;
    ~LanePool();

    // Runs task(context, i) for every i below `count` on the calling thread
    // and on up to count - 1 pool threads; returns when all have finished.
    void run(std::uint32_t count, Task task, void* context);

    // Pool threads started so far.
    [[nodiscard]] std::size_t threads() const;

private:
    struct Job;
    void work();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    std::vector<std::thread> threads_;
    std::uint32_t limit_;
    bool stopping_ = false;
};

// The process-wide pool: one thread fewer than the machine has cores (the
// caller of a run is the other).
LanePool& argon2LanePool();

}  // namespace zuv41::crypto
