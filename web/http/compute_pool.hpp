#pragma once
// The compute pool: a fixed set of threads, one per core, that runs the
// memory-hard derivations requests cause. A connection hands its work over
// and awaits it without holding a thread of its own, so cheap requests never
// queue behind a derivation.
//
// The derivations' memory budget is taken in front of the pool: a job waits
// for its share (awaiting, holding no thread) before it is queued for a
// thread, and its runs draw on that share, so a pool thread never blocks on
// the budget. Jobs admitted and not yet started are bounded; past the bound
// a request is refused at once.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/engine.hpp"
#include "crypto/memory_budget.hpp"

namespace zuv41::web::http {

// Jobs waiting for memory or for a thread, at most; past it run() refuses
// (the routes answer 503 with kTooManyPendingRequests).
inline constexpr std::size_t kMaxQueuedDerivations = 1024;
// The share of the budget a job takes before it starts: the largest single
// Argon2id run a request makes.
inline constexpr std::uint64_t kDerivationMemoryKiB = core::kEngineArgonMemoryKiB;

class ComputePool {
public:
    // `threads` 0 for one per core. The budget must outlive the pool.
    explicit ComputePool(unsigned threads = 0, crypto::MemoryBudget& budget = crypto::argon2MemoryBudget());
    // Finishes the work already handed over, then joins the threads.
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // Takes `memoryKiB` of the budget (awaited), then runs `work` on a pool
    // thread, its derivations drawing on that share; the awaiting coroutine
    // resumes on its own executor afterwards. An exception of the work is
    // rethrown here. False, with nothing run or taken, when queueLimit()
    // jobs are waiting already.
    [[nodiscard]] boost::asio::awaitable<bool> run(std::function<void()> work,
                                                   std::uint64_t memoryKiB = kDerivationMemoryKiB);

    // Queues a job; it runs on a pool thread.
    void submit(std::move_only_function<void()> job);

    // Finishes the queued jobs and joins the threads; later jobs run on the
    // submitting thread. Jobs still waiting for memory are dropped.
    void stop();

    [[nodiscard]] std::size_t size() const { return threads_.size(); }

    // Jobs admitted by run() and not started yet.
    [[nodiscard]] std::size_t queued() const;
    [[nodiscard]] std::size_t queueLimit() const;
    void setQueueLimit(std::size_t limit);

private:
    void loop();
    void leaveQueue();

    crypto::MemoryBudget& budget_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::size_t queued_ = 0;
    std::size_t queueLimit_ = kMaxQueuedDerivations;
    std::vector<std::thread> threads_;
};

}  // namespace zuv41::web::http
