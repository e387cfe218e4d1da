// The memory budget of memory-hard derivations: nothing beyond the budget is
// ever held, everyone gets a turn in order, and a run larger than the whole
// budget still runs (alone).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/kdf.hpp"
#include "crypto/memory_budget.hpp"

namespace zuv41::crypto {
namespace {

// Waits (without a time limit of its own) until `done` holds.
template <class Done>
void waitUntil(Done done) {
    while (!done()) std::this_thread::yield();
}

TEST(MemoryBudget, ConcurrentCallersNeverExceedTheBudget) {
    MemoryBudget budget(100);
    std::atomic<std::uint64_t> observedMax{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                auto lease = budget.acquire(40);
                EXPECT_EQ(lease.kib(), 40u);
                const auto now = budget.held();
                auto seen = observedMax.load();
                while (now > seen && !observedMax.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(observedMax.load(), 100u);
    EXPECT_LE(budget.peakHeld(), 100u);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, OversizedCallerWaitsForAnEmptyBudgetThenRunsAlone) {
    MemoryBudget budget(100);
    auto small = budget.acquire(40);
    std::atomic<bool> bigIn{false};
    std::thread big([&] {
        auto lease = budget.acquire(150);
        bigIn = true;
        EXPECT_EQ(budget.held(), 150u);
    });
    waitUntil([&] { return budget.waiting() == 1; });
    EXPECT_FALSE(bigIn.load());
    small.release();
    big.join();
    EXPECT_TRUE(bigIn.load());
    EXPECT_EQ(budget.peakHeld(), 150u);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, TurnsAreTakenInOrderOfArrival) {
    MemoryBudget budget(100);
    auto first = budget.acquire(60);
    std::atomic<bool> largeIn{false};
    std::atomic<bool> smallIn{false};
    std::thread large([&] {
        auto lease = budget.acquire(80);
        largeIn = true;
    });
    waitUntil([&] { return budget.waiting() == 1; });
    std::thread small([&] {
        // Would fit beside the first lease now, but arrived after the large
        // one; and it cannot share the budget with the large one, so it is
        // let in only after the large one has been in and left.
        auto lease = budget.acquire(30);
        EXPECT_TRUE(largeIn.load());
        smallIn = true;
    });
    waitUntil([&] { return budget.waiting() == 2; });
    EXPECT_FALSE(largeIn.load());
    EXPECT_FALSE(smallIn.load());
    first.release();
    large.join();
    small.join();
    EXPECT_EQ(budget.peakHeld(), 80u);
}

TEST(MemoryBudget, LeasesMoveAndRaisingTheCapacityLetsWaitersIn) {
    MemoryBudget budget(50);
    MemoryBudget::Lease outer;
    {
        auto inner = budget.acquire(50);
        outer = std::move(inner);
        EXPECT_EQ(inner.kib(), 0u);
    }
    EXPECT_EQ(budget.held(), 50u);
    std::thread waiter([&] { auto lease = budget.acquire(30); });
    waitUntil([&] { return budget.waiting() == 1; });
    budget.setCapacity(80);
    waiter.join();
    EXPECT_EQ(budget.held(), 50u);
    outer.release();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, DefaultSizeFollowsTheMachine) {
    EXPECT_GT(availableMemoryKiB(), 0u);
    EXPECT_GE(defaultMemoryBudgetKiB(), kMemoryBudgetFloorKiB);
    EXPECT_LE(defaultMemoryBudgetKiB(), std::max(availableMemoryKiB(), kMemoryBudgetFloorKiB));
}

// Real Argon2id runs against a small process-wide budget: all of them
// succeed with the result of a run on its own, and no more than the budget
// is ever held at once.
TEST(MemoryBudget, ConcurrentArgon2idRunsShareTheProcessBudget) {
    MemoryBudget& budget = argon2MemoryBudget();
    const std::uint64_t saved = budget.capacity();
    budget.setCapacity(2 * 8192);
    budget.resetPeak();

    const Argon2Params params{1, 8192, 1, 32};
    const Bytes password{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    const Bytes salt(16, 0x42);
    const auto alone = argon2id(password, salt, params);
    ASSERT_TRUE(alone);

    std::vector<std::thread> threads;
    std::atomic<int> matching{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            auto out = argon2id(password, salt, params);
            if (out && Bytes(out->begin(), out->end()) == Bytes(alone->begin(), alone->end())) ++matching;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(matching.load(), 6);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_LE(budget.peakHeld(), 2u * 8192u);

    // A run larger than the whole budget still runs.
    EXPECT_TRUE(argon2id(password, salt, Argon2Params{1, 4 * 8192, 1, 32}));
    EXPECT_EQ(budget.held(), 0u);
    budget.setCapacity(saved);
}

}  // namespace
}  // namespace zuv41::crypto
