// Publishes the built-in word lists once before any test runs, as the
// program does at start. Safe alongside other environments doing the same.
#include <gtest/gtest.h>

#include "pkg/shared/wordlists/wordlists.hpp"

namespace {

class DerivationWordlistEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!zuv41::wordlists::FingerprintWords().empty()) return;
        auto ok = zuv41::wordlists::loadAndVerifyAll();
        ASSERT_TRUE(ok) << ok.error().message;
    }
};

[[maybe_unused]] ::testing::Environment* const derivationEnvironment =
    ::testing::AddGlobalTestEnvironment(new DerivationWordlistEnvironment);

}  // namespace
