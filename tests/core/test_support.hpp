#pragma once
// Helpers shared by the derivation tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/shared/base/result.hpp"

namespace zuv41::testing_support {

inline std::vector<std::string> splitWords(std::string_view text, char separator = ' ') {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        out.emplace_back(text.substr(start, at == std::string_view::npos ? text.size() - start : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// Number of positions at which two word lists hold the same word.
inline std::size_t samePositions(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t same = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) same += a[i] == b[i];
    return same;
}

// Unrelated word sequences share a word at a position only by chance
// (1 in 2048 per position); allow one such coincidence.
inline ::testing::AssertionResult unrelated(std::string_view a, std::string_view b) {
    const auto wa = splitWords(a), wb = splitWords(b);
    if (wa.empty() || wb.empty()) return ::testing::AssertionFailure() << "empty mnemonic";
    if (samePositions(wa, wb) <= 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "related: \"" << a << "\" and \"" << b << "\"";
}

// The value of a result that must succeed (fails the test otherwise).
template <class T>
T must(Result<T> result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (!result) return T{};
    return std::move(*result);
}

}  // namespace zuv41::testing_support
