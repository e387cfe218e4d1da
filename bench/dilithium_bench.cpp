/*
 * Times deriving a Dilithium5 public key from a fixed private key. The key is filled once, outside
 * the timed loop, with a deterministic byte pattern, so every run and iteration uses the same
 * input.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "crypto/dilithium.hpp"

namespace {

// Public key of a fixed 4864-byte private key.
void BM_Dilithium5PublicFromPrivate(benchmark::State& state) {
    zuv41::crypto::Bytes privateKey(zuv41::crypto::kDilithium5PrivateKeySize);
    for (std::size_t i = 0; i < privateKey.size(); ++i) privateKey[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (auto _ : state) {
        auto publicKey = zuv41::crypto::dilithium5PublicFromPrivate(privateKey);
        benchmark::DoNotOptimize(publicKey);
    }
}
BENCHMARK(BM_Dilithium5PublicFromPrivate)->Unit(benchmark::kMillisecond);

}  // namespace
