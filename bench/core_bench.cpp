// Costs of the derivation core. The engine and the secret family are
// memory-hard by design; the proof routes are cheap once a proof exists.
#include <benchmark/benchmark.h>

#include "cli/proof.hpp"
#include "core/engine.hpp"
#include "core/entropy_mnemonic.hpp"
#include "core/identity.hpp"
#include "core/pepper.hpp"
#include "crypto/text.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"
#include "web/registration/server_keys.hpp"

namespace {

using namespace zuv41;

constexpr const char* kSecret = "correct horse battery staple";

// The hex text is decoded outside each timed loop, and the result is dereferenced unchecked, so
// the string must stay valid hex.
crypto::Bytes proofBytes() {
    return *crypto::hexDecode("33208b207bf03da94e2f675e8bca6b10f78151537e367a29baae15b9428c4503");
}

void requireLists(benchmark::State& state) {
    // Only the first benchmark that needs the word lists loads them; later ones find
    // FingerprintWords filled and return.
    if (!wordlists::FingerprintWords().empty()) return;
    // A failure marked before the loop means Google Benchmark skips the loop and reports the
    // message.
    if (auto ok = wordlists::loadAndVerifyAll(); !ok) state.SkipWithError(ok.error().message.c_str());
}

template <class R>
void check(benchmark::State& state, const R& result) {
    // Works for any result with operator bool and error().message. A skip marked inside the loop
    // ends the run after the current iteration.
    if (!result) state.SkipWithError(result.error().message.c_str());
}

void BM_EngineWallet27(benchmark::State& state) {
    requireLists(state);
    for (auto _ : state) {
        auto words = core::DeriveWalletMnemonic(kSecret, "", 27, 0);
        check(state, words);
        benchmark::DoNotOptimize(words);
    }
}
// Three iterations timed in wall-clock time; UseRealTime reports elapsed time rather than the main
// thread's CPU time.
BENCHMARK(BM_EngineWallet27)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ProofCLI(benchmark::State& state) {
    for (auto _ : state) {
        // The proof route uses no word lists, so requireLists is not called here.
        auto proof = cli::deriveProofCLI(kSecret, "", "base");
        check(state, proof);
        benchmark::DoNotOptimize(proof);
    }
}
BENCHMARK(BM_ProofCLI)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MnemonicFromEntropy27(benchmark::State& state) {
    requireLists(state);
    const auto proof = proofBytes();
    for (auto _ : state) {
        // Derives words straight from fixed proof bytes, skipping the memory-hard stage, so the
        // timing is in microseconds and the library picks the iteration count.
        auto words = core::DeriveMnemonicFromEntropy(proof, 27);
        check(state, words);
        benchmark::DoNotOptimize(words);
    }
}
BENCHMARK(BM_MnemonicFromEntropy27)->Unit(benchmark::kMicrosecond);

void BM_SecretFamilyUser(benchmark::State& state) {
    requireLists(state);
    for (auto _ : state) {
        auto id = core::DeriveUserIdentity(kSecret, "", 1, 1);
        check(state, id);
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_SecretFamilyUser)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Pepper(benchmark::State& state) {
    for (auto _ : state) {
        // The pepper needs no word lists, so it runs without requireLists.
        auto pepper = core::DerivePepper(kSecret, "");
        check(state, pepper);
        benchmark::DoNotOptimize(pepper);
    }
}
BENCHMARK(BM_Pepper)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ServerKeys(benchmark::State& state) {
    requireLists(state);
    const auto proof = proofBytes();
    for (auto _ : state) {
        // Starts from the same fixed proof as the entropy benchmark, so only the key derivation is
        // timed.
        auto keys = web::registration::deriveServerKeysFromProof(proof, "bench", 1000);
        check(state, keys);
        benchmark::DoNotOptimize(keys);
    }
}
// Each call logs three lines to the error stream; run with 2>/dev/null.
BENCHMARK(BM_ServerKeys)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
