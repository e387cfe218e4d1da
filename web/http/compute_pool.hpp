#pragma once
// The compute pool: a fixed set of threads, one per core, that runs the
// memory-hard derivations requests cause. A connection hands its work over
// and awaits it without holding a thread of its own, so cheap requests never
// queue behind a derivation. The memory budget of the derivations stays in
// force inside the work.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zuv41::web::http {

class ComputePool {
public:
    // `threads` 0 for one per core.
    explicit ComputePool(unsigned threads = 0);
    // Finishes the work already handed over, then joins the threads.
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // Runs `work` on a pool thread; the awaiting coroutine resumes on its
    // own executor afterwards. An exception of the work is rethrown here.
    boost::asio::awaitable<void> run(std::function<void()> work);

    // Queues a job; it runs on a pool thread.
    void submit(std::move_only_function<void()> job);

    // Finishes the queued jobs and joins the threads; later jobs run on the
    // submitting thread.
    void stop();

    [[nodiscard]] std::size_t size() const { return threads_.size(); }

private:
    void loop();

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zuv41::web::http
