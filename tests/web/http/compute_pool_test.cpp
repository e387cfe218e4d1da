// The compute pool: a job waits for its share of the memory budget without
// holding a pool thread, its runs draw on that share, and past the queue
// bound a request is refused at once, over real HTTP too.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "crypto/memory_budget.hpp"
#include "tests/web/frame_support.hpp"
#include "web/http/compute_pool.hpp"

namespace zuv41::web::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunningServer;

// Holds whoever waits on it until released; counts who came.
class Gate {
public:
    void pass() {
        std::unique_lock guard(lock_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return open_; });
    }
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForArrivals(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 60s, [&] { return arrived_ >= count; });
    }
    int arrived() {
        std::lock_guard guard(lock_);
        return arrived_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Opens the gate when it goes, so that a test that stops early leaves no
// job waiting on it.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

// Waits (up to a generous limit) until `done` holds.
template <class Done>
bool waitUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return done();
}

// An io_context run by one thread for the test's coroutines.
class Context {
public:
    Context() : thread_([this] { context_.run(); }) {}
    ~Context() {
        work_.reset();
        thread_.join();
    }
    // Starts pool.run(work, kib); the future gives what it returned.
    std::future<bool> run(ComputePool& pool, std::function<void()> work, std::uint64_t kib) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        asio::co_spawn(context_, pool.run(std::move(work), kib), [done](std::exception_ptr e, bool ran) {
            if (e) {
                done->set_exception(e);
            } else {
                done->set_value(ran);
            }
        });
        return result;
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
    std::thread thread_;
};

TEST(ComputePool, AJobWaitsForMemoryWithoutAThreadAndItsRunsDrawOnItsShare) {
    crypto::MemoryBudget budget(100);
    ComputePool pool(2, budget);
    pool.setQueueLimit(1);
    Context context;
    Gate gate;
    const OpenOnExit opener{gate};

    // The first job holds the whole budget until the gate opens.
    auto first = context.run(pool, [&] { gate.pass(); }, 100);
    ASSERT_TRUE(gate.waitForArrivals(1));

    // The second waits for memory: admitted, not started, and no thread
    // taken, so a plain job still finds the other thread free.
    std::atomic<bool> secondRan{false};
    std::uint64_t heldDuringSecond = 0;
    std::uint64_t drawnBySecond = 1;
    auto second = context.run(
        pool,
        [&] {
            secondRan = true;
            // A run inside the job takes nothing more: it never waits here.
            const auto lease = budget.acquireForRun(60);
            drawnBySecond = lease.kib();
            heldDuringSecond = budget.held();
        },
        100);
    ASSERT_TRUE(waitUntil([&] { return budget.waiting() == 1; }));
    EXPECT_EQ(pool.queued(), 1u);
    std::promise<void> plain;
    pool.submit([&] { plain.set_value(); });
    EXPECT_EQ(plain.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(secondRan.load());

    // The queue is full: the third is refused with nothing taken or run.
    std::atomic<bool> thirdRan{false};
    auto third = context.run(pool, [&] { thirdRan = true; }, 10);
    EXPECT_FALSE(third.get());
    EXPECT_FALSE(thirdRan.load());
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(pool.queued(), 1u);

    gate.open();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(secondRan.load());
    EXPECT_EQ(drawnBySecond, 0u);
    EXPECT_EQ(heldDuringSecond, 100u);
    EXPECT_EQ(budget.peakHeld(), 100u);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(pool.queued(), 0u);
    // A run larger than its share takes its own, outside any job too.
    EXPECT_EQ(budget.acquireForRun(60).kib(), 60u);
}

TEST(ComputePool, AFullQueueIsAnswered503AndCheapRoutesStillAnswer) {
    crypto::MemoryBudget& budget = crypto::argon2MemoryBudget();
    const std::uint64_t saved = budget.capacity();
    Gate gate;
    std::atomic<int> calls{0};
    std::vector<std::future<HttpResult>> admitted;
    RunningServer running([&](Server& server) {
        server.handle("/derive", onComputePool([&](const Request&, Response& res) {
                          ++calls;
                          gate.pass();
                          res.setContent("derived", "text/plain");
                      }));
        server.computePool().setQueueLimit(1);
    });
    const OpenOnExit opener{gate};
    ComputePool& pool = running.server().computePool();
    // Room for every job the test admits: only the queue bound refuses here.
    budget.setCapacity((pool.size() + 2) * kDerivationMemoryKiB);

    auto post = [&] { return running.client().post("/derive", "{}", "application/json"); };
    // One at a time: a job counts against the bound until it has started.
    for (std::size_t i = 0; i < pool.size(); ++i) {
        admitted.push_back(std::async(std::launch::async, post));
        ASSERT_TRUE(gate.waitForArrivals(static_cast<int>(i) + 1));
    }
    admitted.push_back(std::async(std::launch::async, post));
    ASSERT_TRUE(waitUntil([&] { return pool.queued() == 1; }));

    HttpResult refused = post();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("Content-Type"), "application/json");
    EXPECT_EQ(refused->body, "{\"error\":\"Too many pending requests\"}\n");
    HttpResult health = running.client().get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(calls.load(), static_cast<int>(pool.size()));

    gate.open();
    for (auto& request : admitted) {
        HttpResult res = request.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "derived");
    }
    // Room again once the queue has emptied.
    HttpResult later = post();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(calls.load(), static_cast<int>(pool.size()) + 2);
    budget.setCapacity(saved);
}

}  // namespace
}  // namespace zuv41::web::http
