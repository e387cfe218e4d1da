// The published lists are process-wide and are filled by the start
// verification, which the program runs once before anything else; the test
// binary does the same before its first test.
#include <gtest/gtest.h>

#include "pkg/shared/wordlists/wordlists.hpp"

namespace {

class PublishedWordlists : public ::testing::Environment {
public:
    void SetUp() override {
        auto st = zuv41::wordlists::loadAndVerifyAll();
        ASSERT_TRUE(st) << st.error().message;
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PublishedWordlists);  // gtest takes ownership

}  // namespace
