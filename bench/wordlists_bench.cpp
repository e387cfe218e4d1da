// Cost of a full word-list verification: it runs at every start, before
// every command, on each read-out and on every periodic check.
#include <benchmark/benchmark.h>

#include "pkg/shared/wordlists/wordlists.hpp"

namespace zuv41::wordlists {
namespace {

// Parse the manifest, digest about 150 kB with SHA3-512, split the three
// texts and look for duplicates.
void BM_VerifyWordlists(benchmark::State& state) {
    for (auto _ : state) {
        auto st = VerifyWordlists();
        if (!st) {
            state.SkipWithError(st.error().message.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(firstnameText().size() + lastnameText().size() +
                                                      fingerprintText().size()));
}
BENCHMARK(BM_VerifyWordlists)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuv41::wordlists
