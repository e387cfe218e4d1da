/*
 * Runs CPU-heavy request work on a fixed set of worker threads while coroutines wait. run counts
 * the caller against a queue limit, waits for a memory lease from the budget, then submits a job
 * that holds the lease as prepaid while the work runs. The coroutine resumes on its own executor,
 * and any exception from the work is rethrown there. stop cancels memory waits and joins the
 * workers once they have drained the job list.
 */
#include "web/http/compute_pool.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zuv41::web::http {

namespace asio = boost::asio;

ComputePool::ComputePool(unsigned threads, crypto::MemoryBudget& budget) : budget_(budget) {
    // A count of 0 means one thread per hardware thread, and at least one if that is unknown.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

ComputePool::~ComputePool() { stop(); }

void ComputePool::stop() {
    {
        std::lock_guard guard(lock_);
        // A repeated stop returns early once the threads are joined and cleared.
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    // Their connections are gone with the transport, which has stopped.
    budget_.cancelWaiting(this);
    changed_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void ComputePool::submit(std::move_only_function<void()> job) {
    {
        std::lock_guard guard(lock_);
        if (!stopping_) {
            jobs_.push_back(std::move(job));
            changed_.notify_one();
            return;
        }
    }
    // After stop, the job runs on the caller's thread instead of being dropped.
    job();
}

void ComputePool::loop() {
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            // Workers keep draining jobs after stopping_ is set and exit only when the list is
            // empty.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

std::size_t ComputePool::queued() const {
    std::lock_guard guard(lock_);
    return queued_;
}

std::size_t ComputePool::queueLimit() const {
    std::lock_guard guard(lock_);
    return queueLimit_;
}

void ComputePool::setQueueLimit(std::size_t limit) {
    std::lock_guard guard(lock_);
    queueLimit_ = limit;
}

void ComputePool::leaveQueue() {
    std::lock_guard guard(lock_);
    --queued_;
}

asio::awaitable<bool> ComputePool::run(std::function<void()> work, std::uint64_t memoryKiB) {
    {
        std::lock_guard guard(lock_);
        // queued_ counts callers from admission until their job starts; at the limit run returns
        // false without waiting for memory.
        if (queued_ >= queueLimit_) co_return false;
        ++queued_;
    }
    // Counted until the job starts, or until this frame goes without it
    // having started.
    struct Waiting {
        explicit Waiting(ComputePool& pool) : pool(pool) {}
        ~Waiting() { leave(); }
        void leave() {
            // exchange makes leave take effect only once, whether the job starts first or the
            // coroutine frame is destroyed first.
            if (!counted.exchange(false)) return;
            pool.leaveQueue();
        }
        ComputePool& pool;
        std::atomic<bool> counted{true};
    } waiting(*this);

    using Lease = crypto::MemoryBudget::Lease;
    Lease lease = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Lease)>(
        [this, memoryKiB](auto handler) {
            budget_.acquireAsync(
                memoryKiB,
                [handler = std::move(handler)](Lease granted) mutable {
                    // The grant is posted to the handler's executor so the coroutine resumes
                    // there, not on whatever thread released the memory.
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, [handler = std::move(handler), granted = std::move(granted)]() mutable {
                        handler(std::move(granted));
                    });
                },
                this);
        },
        asio::use_awaitable);

    std::exception_ptr failure;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &work, &failure, &lease, &waiting](auto handler) {
            // work, failure, lease and waiting are references into the suspended coroutine frame,
            // which stays alive until the posted handler resumes it.
            submit([handler = std::move(handler), &work, &failure, &lease, &waiting]() mutable {
                waiting.leave();
                {
                    const crypto::MemoryBudget::Prepaid prepaid(lease);
                    try {
                        work();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                // Given back before the request goes on, so the next job
                // need not wait for its reply.
                lease.release();
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            });
        },
        asio::use_awaitable);
    // An exception thrown by work on the worker thread surfaces in the caller's coroutine here.
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

}  // namespace zuv41::web::http
