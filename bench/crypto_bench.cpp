// Costs of the crypto primitives the derivations lean on, beside the peers
// they replaced (libargon2, OpenSSL's PKCS5_PBKDF2_HMAC) measured in the same
// run. Our Argon2id and PBKDF2 also run once per version of their inner loop
// the processor can run ("/portable", "/avx2", ...); the unsuffixed figures
// are the version the dispatch chooses.
#include <argon2.h>
#include <openssl/evp.h>

#include <string>

#include <benchmark/benchmark.h>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_internal.hpp"

namespace zuv41::crypto {
namespace {

// Our code and the peer libraries get the same password and salt, so their timings compare like
// for like.
const auto kPassword = asBytes("correct horse battery staple");
const auto kSalt = asBytes("zuv41-bench-salt");

// The engine's (256 MiB, 8 passes, 4 lanes) and the pepper's (64 MiB, 4
// passes, 4 lanes) parameters.
constexpr Argon2Params kEngine{.passes = 8, .memoryKiB = 256 * 1024, .lanes = 4, .outLen = 64};
constexpr Argon2Params kPepper{.passes = 4, .memoryKiB = 64 * 1024, .lanes = 4, .outLen = 32};
// Shared by our PBKDF2 runs and the OpenSSL peer.
constexpr std::uint32_t kProofIterations = 600000;

// Expanding a 32-byte proof into mnemonic word material.
void BM_Shake256_32To396(benchmark::State& state) {
    // Thirty-two bytes of one value; SHAKE256's cost depends on the lengths, not on the content.
    const Bytes input(32, 0x42);
    for (auto _ : state) {
        benchmark::DoNotOptimize(shake256(input, 396));
    }
}
BENCHMARK(BM_Shake256_32To396);

// Forces one SHA-256 version; kForcedVersions registers one run of this per version.
void pbkdf2Ours(benchmark::State& state, internal::Sha256Version version) {
    for (auto _ : state) {
        auto key = internal::pbkdf2HmacSha256With(version, kPassword, kSalt, kProofIterations, 32);
        if (!key) state.SkipWithError(key.error().message.c_str());
        benchmark::DoNotOptimize(key);
    }
}

// The proof derivation's PBKDF2 (600000 iterations).
void BM_Pbkdf2Sha256_600k(benchmark::State& state) {
    for (auto _ : state) {
        // The dispatching entry point picks the version itself, matching the unsuffixed figure.
        auto key = pbkdf2HmacSha256(kPassword, kSalt, kProofIterations, 32);
        if (!key) state.SkipWithError(key.error().message.c_str());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Pbkdf2Sha256_600k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pbkdf2Sha256_600k_OpenSsl(benchmark::State& state) {
    for (auto _ : state) {
        Bytes key(32);
        // OpenSSL takes int lengths and returns 1 on success. The key buffer is preallocated to
        // the 32 bytes requested.
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kPassword.data()), static_cast<int>(kPassword.size()),
                              kSalt.data(), static_cast<int>(kSalt.size()), kProofIterations, EVP_sha256(), 32,
                              key.data()) != 1) {
            // The loop keeps running after the skip is marked, so DoNotOptimize still sees the
            // buffer.
            state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
        }
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Pbkdf2Sha256_600k_OpenSsl)->Unit(benchmark::kMillisecond)->Iterations(3);

void argon2Ours(benchmark::State& state, internal::Argon2Fill fill, Argon2Params params) {
    for (auto _ : state) {
        // Same password, salt and parameters as the libargon2 peer, with the fill version forced.
        auto key = internal::argon2idKeyedWith(fill, kPassword, kSalt, {}, {}, params);
        if (!key) state.SkipWithError(key.error().message.c_str());
        benchmark::DoNotOptimize(key);
    }
}

void argon2Libargon2(benchmark::State& state, Argon2Params params) {
    for (auto _ : state) {
        Bytes key(params.outLen);
        // The argument order is passes, memory in KiB, lanes, then password, salt and output
        // buffer; outLen sizes the buffer.
        const int rc = argon2id_hash_raw(params.passes, params.memoryKiB, params.lanes, kPassword.data(),
                                         kPassword.size(), kSalt.data(), kSalt.size(), key.data(), key.size());
        // argon2_error_message turns the return code into text for the skip reason.
        if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
        benchmark::DoNotOptimize(key);
    }
}

// The memory-hard derivation as the engine runs it.
void BM_Argon2id_256MiB_t8_p4(benchmark::State& state) {
    for (auto _ : state) {
        // The dispatching argon2id, giving the unsuffixed 256 MiB figure.
        auto key = argon2id(kPassword, kSalt, kEngine);
        if (!key) state.SkipWithError(key.error().message.c_str());
        benchmark::DoNotOptimize(key);
    }
}
// Two iterations only, since each one fills 256 MiB, and timed in wall-clock time.
BENCHMARK(BM_Argon2id_256MiB_t8_p4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Argon2id_256MiB_t8_p4_Libargon2(benchmark::State& state) { argon2Libargon2(state, kEngine); }
BENCHMARK(BM_Argon2id_256MiB_t8_p4_Libargon2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Argon2id_64MiB_t4_p4(benchmark::State& state) {
    // Takes the last entry of argon2Fills rather than calling the dispatching argon2id.
    argon2Ours(state, internal::argon2Fills().back(), kPepper);
}
BENCHMARK(BM_Argon2id_64MiB_t4_p4)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Argon2id_64MiB_t4_p4_Libargon2(benchmark::State& state) { argon2Libargon2(state, kPepper); }
BENCHMARK(BM_Argon2id_64MiB_t4_p4_Libargon2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Each version forced.
const bool kForcedVersions = [] {
    // The lambda runs during static initialisation, before main, so these runs are registered
    // alongside the BENCHMARK macros. The bool exists only to force that call.
    for (const auto version : internal::sha256Versions()) {
        // Each name gets the version's name appended, for example "BM_Pbkdf2Sha256_600k/avx2".
        benchmark::RegisterBenchmark(("BM_Pbkdf2Sha256_600k/" + std::string(internal::versionName(version))).c_str(),
                                     pbkdf2Ours, version)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    for (const auto fill : internal::argon2Fills()) {
        const std::string name(internal::versionName(fill));
        // A forced 256 MiB fill runs once per version, against two iterations for the dispatched
        // one.
        benchmark::RegisterBenchmark(("BM_Argon2id_256MiB_t8_p4/" + name).c_str(), argon2Ours, fill, kEngine)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
        // The 64 MiB pepper parameters run three iterations per forced version.
        benchmark::RegisterBenchmark(("BM_Argon2id_64MiB_t4_p4/" + name).c_str(), argon2Ours, fill, kPepper)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
}  // namespace zuv41::crypto
