// Costs of the crypto primitives the derivations lean on.
#include <benchmark/benchmark.h>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"

namespace zuv41::crypto {
namespace {

// Expanding a 32-byte proof into mnemonic word material.
void BM_Shake256_32To396(benchmark::State& state) {
    const Bytes input(32, 0x42);
    for (auto _ : state) {
        benchmark::DoNotOptimize(shake256(input, 396));
    }
}
BENCHMARK(BM_Shake256_32To396);

// The proof derivation's PBKDF2 (600000 iterations).
void BM_Pbkdf2Sha256_600k(benchmark::State& state) {
    const auto password = asBytes("correct horse battery staple");
    const auto salt = asBytes("zuv41-bench-salt");
    for (auto _ : state) {
        auto key = pbkdf2HmacSha256(password, salt, 600000, 32);
        if (!key) state.SkipWithError(key.error().message.c_str());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Pbkdf2Sha256_600k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The memory-hard derivation: 256 MiB, 8 passes, 4 lanes, 64 bytes.
void BM_Argon2id_256MiB_t8_p4(benchmark::State& state) {
    const auto password = asBytes("correct horse battery staple");
    const auto salt = asBytes("zuv41-bench-salt");
    const Argon2Params params{.passes = 8, .memoryKiB = 256 * 1024, .lanes = 4, .outLen = 64};
    for (auto _ : state) {
        auto key = argon2id(password, salt, params);
        if (!key) state.SkipWithError(key.error().message.c_str());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Argon2id_256MiB_t8_p4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace zuv41::crypto
