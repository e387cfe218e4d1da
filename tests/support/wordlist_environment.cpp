// Publishes the built-in word lists once before any test runs, as the
// program does at start. Every test executable that derives words links it.
#include <gtest/gtest.h>

#include "pkg/shared/wordlists/wordlists.hpp"

namespace {

class PublishedWordlists : public ::testing::Environment {
public:
    void SetUp() override {
        if (!zuv41::wordlists::FingerprintWords().empty()) return;
        auto ok = zuv41::wordlists::loadAndVerifyAll();
        ASSERT_TRUE(ok) << ok.error().message;
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PublishedWordlists);  // gtest takes ownership

}  // namespace
