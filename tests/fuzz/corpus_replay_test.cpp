// Every committed fuzz input (fuzz/corpus/<target>/: the hand-written seeds
// and every input that once found a fault) runs again through its target's
// entry point, so a fixed fault stays fixed without a clang build. A broken
// rule aborts the test program with "fuzz: <rule> broken".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/entries.hpp"

namespace zuv41::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
    const char* folder;
    void (*entry)(Input);

    friend void PrintTo(const Target& target, std::ostream* out) { *out << target.folder; }
};

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryCommittedInputPasses) {
    const fs::path folder = fs::path(ZUV41_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().folder;
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.is_regular_file()) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no inputs in " << folder;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file;
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        GetParam().entry(bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::Values(Target{"json", fuzzJson}, Target{"clean_path", fuzzCleanPath},
                                           Target{"options", fuzzOptions}, Target{"template", fuzzTemplate},
                                           Target{"identity_file", fuzzIdentityFile},
                                           Target{"token_file", fuzzTokenFile}, Target{"request", fuzzRequest}),
                         [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
}  // namespace zuv41::fuzz
