#include "web/http/compute_pool.hpp"

#include <algorithm>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zuv41::web::http {

namespace asio = boost::asio;

ComputePool::ComputePool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

ComputePool::~ComputePool() { stop(); }

void ComputePool::stop() {
    {
        std::lock_guard guard(lock_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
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
    job();
}

void ComputePool::loop() {
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

asio::awaitable<void> ComputePool::run(std::function<void()> work) {
    std::exception_ptr failure;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &work, &failure](auto handler) {
            submit([handler = std::move(handler), &work, &failure]() mutable {
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zuv41::web::http
