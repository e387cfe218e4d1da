// Our Argon2id against libargon2, the reference: the same tags over a table
// of parameters, for every version of the fill this processor can run; and
// the lane pool and working memory that runs share.
#include <argon2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/argon2_arena.hpp"
#include "crypto/kdf_internal.hpp"
#include "crypto/lane_pool.hpp"
#include "crypto/memory_budget.hpp"
#include "crypto/text.hpp"

namespace zuv41::crypto {
namespace {

using internal::Argon2Fill;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

std::uint8_t* mutablePtr(const Bytes& bytes) {
    return bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
}

// libargon2's tag for the same inputs.
std::string reference(const Bytes& password, const Bytes& salt, const Bytes& secret, const Bytes& ad,
                      const Argon2Params& params) {
    Bytes out(params.outLen);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = params.outLen;
    ctx.pwd = mutablePtr(password);
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = mutablePtr(salt);
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.secret = mutablePtr(secret);
    ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    ctx.ad = mutablePtr(ad);
    ctx.adlen = static_cast<std::uint32_t>(ad.size());
    ctx.t_cost = params.passes;
    ctx.m_cost = params.memoryKiB;
    ctx.lanes = params.lanes;
    ctx.threads = params.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    return hexEncode(out);
}

struct Case {
    const char* name;
    Argon2Params params;
    std::size_t passwordLen;
    std::size_t saltLen;
    std::size_t secretLen = 0;
    std::size_t adLen = 0;
};

// Every dimension: passes 1-8; memory from the least (8 KiB per lane) up,
// including sizes that are no multiple of 4 x lanes KiB (rounded down);
// lanes 1-8; tags of 4 to 1024 bytes (the H' boundaries at 64 and 65); empty
// and long passwords, shortest and long salts; secret and associated data.
const Case kCases[] = {
    {"least memory, one lane", {1, 8, 1, 4}, 0, 8},
    {"least memory, eight lanes", {2, 64, 8, 32}, 8, 8},
    {"memory not a multiple of 4 x lanes", {3, 101, 3, 64}, 13, 16},
    {"odd memory, odd lanes", {1, 1023, 7, 65}, 1, 9},
    {"two lanes, many passes", {8, 256, 2, 33}, 100, 32},
    {"addresses beyond one block per segment", {2, 4096, 1, 128}, 32, 16},
    {"many segments of many lanes", {5, 2000, 5, 1024}, 64, 64},
    {"long password and salt", {1, 512, 4, 100}, 5000, 1000},
    {"secret and associated data", {2, 96, 3, 48}, 20, 12, 32, 40},
    {"four lanes of 4 MiB", {3, 4 * 4096, 4, 64}, 28, 16},
};

class Argon2idExactness : public ::testing::TestWithParam<Argon2Fill> {};

TEST_P(Argon2idExactness, MatchesLibargon2OverTheTable) {
    for (const Case& c : kCases) {
        const Bytes password = pattern(c.passwordLen, 1);
        const Bytes salt = pattern(c.saltLen, 2);
        const Bytes secret = pattern(c.secretLen, 3);
        const Bytes ad = pattern(c.adLen, 4);
        auto tag = internal::argon2idKeyedWith(GetParam(), password, salt, secret, ad, c.params);
        ASSERT_TRUE(tag) << c.name << ": " << tag.error().message;
        EXPECT_EQ(hexEncode(*tag), reference(password, salt, secret, ad, c.params)) << c.name;
    }
}

TEST_P(Argon2idExactness, Rfc9106Vector) {
    // RFC 9106 section 5.3: Argon2id version 0x13 with secret and associated data.
    auto tag = internal::argon2idKeyedWith(GetParam(), Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03),
                                           Bytes(12, 0x04), {.passes = 3, .memoryKiB = 32, .lanes = 4, .outLen = 32});
    ASSERT_TRUE(tag) << tag.error().message;
    EXPECT_EQ(hexEncode(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Every version against the portable one on a larger memory, where each
// reference reaches far back across lanes and slices.
TEST_P(Argon2idExactness, MatchesThePortableFill) {
    if (GetParam() == Argon2Fill::portable) GTEST_SKIP() << "the portable fill is the baseline";
    const Bytes password = pattern(32, 5);
    const Bytes salt = pattern(16, 6);
    const Argon2Params params{.passes = 2, .memoryKiB = 32 * 1024 + 12, .lanes = 4, .outLen = 64};
    auto portable = internal::argon2idKeyedWith(Argon2Fill::portable, password, salt, {}, {}, params);
    auto vectorised = internal::argon2idKeyedWith(GetParam(), password, salt, {}, {}, params);
    ASSERT_TRUE(portable && vectorised);
    EXPECT_EQ(hexEncode(*vectorised), hexEncode(*portable));
}

INSTANTIATE_TEST_SUITE_P(Fills, Argon2idExactness, ::testing::ValuesIn(internal::argon2Fills().begin(),
                                                                        internal::argon2Fills().end()),
                         [](const auto& info) { return std::string(internal::versionName(info.param)); });

// The engine's and the pepper's parameters at full size, on the version the
// derivations use.
TEST(Argon2id, FullSizeParametersMatchLibargon2) {
    const Bytes password = pattern(64, 7);
    const Bytes salt = pattern(32, 8);
    for (const Argon2Params params : {Argon2Params{8, 256 * 1024, 4, 64}, Argon2Params{4, 64 * 1024, 4, 32}}) {
        auto tag = argon2id(password, salt, params);
        ASSERT_TRUE(tag) << tag.error().message;
        EXPECT_EQ(hexEncode(*tag), reference(password, salt, {}, {}, params)) << params.memoryKiB << " KiB";
    }
}

// Runs at the same time on the shared pool and memory: each gets the
// reference's tag, none waits forever for a pool thread another run holds,
// and the memory they mapped stays within the budget.
TEST(Argon2id, OverlappingRunsAreExact) {
    const Bytes salt = pattern(16, 9);
    const Argon2Params params{2, 2048, 4, 32};
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(reference(pattern(10, static_cast<std::uint8_t>(i)), salt, {}, {}, params));
    std::vector<std::string> got(expected.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        threads.emplace_back([&, i] {
            auto tag = argon2id(pattern(10, static_cast<std::uint8_t>(i)), salt, params);
            got[i] = tag ? hexEncode(*tag) : tag.error().message;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(argon2ArenaPool().heldBytes(), 0u);
    EXPECT_LE(argon2ArenaPool().idleBytes(), argon2MemoryBudget().capacity() * 1024);
}

// ---------------------------------------------------------------- the pool

struct Counter {
    std::vector<std::atomic<int>> hits;
    explicit Counter(std::size_t n) : hits(n) {}
};

void countHit(void* context, std::uint32_t index) noexcept { ++static_cast<Counter*>(context)->hits[index]; }

TEST(LanePool, RunsEveryIndexOnceAndStartsThreadsOnlyUpToItsLimit) {
    LanePool pool(2);
    for (std::uint32_t count : {1u, 2u, 3u, 8u, 100u}) {
        Counter counter(count);
        pool.run(count, &countHit, &counter);
        for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(counter.hits[i].load(), 1) << count << " / " << i;
        EXPECT_LE(pool.threads(), 2u);
    }
    EXPECT_EQ(pool.threads(), 2u);
}

// Many callers on a pool of one thread: a caller never waits for the thread
// to be free (it runs its own indices), so all finish.
TEST(LanePool, CallersNeverWaitForABusyPool) {
    LanePool pool(1);
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                Counter counter(4);
                pool.run(4, &countHit, &counter);
                for (auto& hit : counter.hits) EXPECT_EQ(hit.load(), 1);
            }
            ++finished;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(finished.load(), 8);
}

// ---------------------------------------------------------------- working memory

TEST(ArenaPool, RegionsAreReusedWipedAndReleasedWhenIdle) {
    ArenaPool arenas;
    const std::size_t limit = std::size_t{64} << 20;
    void* first = nullptr;
    {
        auto lease = arenas.take(3 << 20, limit);
        ASSERT_TRUE(lease) << lease.error().message;
        first = lease->data();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 4096, 0u);
        std::memset(first, 0xA5, 3 << 20);
        EXPECT_EQ(arenas.heldBytes(), std::size_t{4} << 20);  // whole huge pages
    }
    EXPECT_EQ(arenas.heldBytes(), 0u);
    EXPECT_EQ(arenas.idleBytes(), std::size_t{4} << 20);
    {
        // A smaller run takes the same region back, wiped.
        auto again = arenas.take(1 << 20, limit);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data(), first);
        const auto* bytes = static_cast<const std::uint8_t*>(again->data());
        EXPECT_TRUE(std::all_of(bytes, bytes + (3 << 20), [](std::uint8_t b) { return b == 0; }));
        // A run at the same time gets a region of its own.
        auto other = arenas.take(1 << 20, limit);
        ASSERT_TRUE(other);
        EXPECT_NE(other->data(), first);
    }
    EXPECT_EQ(arenas.releaseIdle(std::chrono::hours(1)), 0u);
    EXPECT_GT(arenas.releaseIdle(std::chrono::seconds(0)), 0u);
    EXPECT_EQ(arenas.idleBytes(), 0u);
}

TEST(ArenaPool, IdleRegionsGiveWayToStayWithinTheLimit) {
    ArenaPool arenas;
    const std::size_t limit = std::size_t{8} << 20;
    { auto small = arenas.take(2 << 20, limit); }
    { auto small = arenas.take(2 << 20, limit); }
    EXPECT_EQ(arenas.idleBytes(), std::size_t{2} << 20);
    {
        // Too large for the idle region: it is unmapped rather than kept
        // beside the new one, which would pass the limit.
        auto large = arenas.take(7 << 20, limit);
        ASSERT_TRUE(large);
        EXPECT_EQ(arenas.idleBytes(), 0u);
    }
    EXPECT_EQ(arenas.idleBytes(), std::size_t{8} << 20);
}

}  // namespace
}  // namespace zuv41::crypto
