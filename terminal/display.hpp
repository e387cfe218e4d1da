#pragma once
// The guarded full-screen display of a mnemonic: three words at a time, each
// batch confirmed with Enter within an idle limit.
#include <chrono>
#include <string_view>

namespace zuv41::terminal {

// Shows the words (separated by white space) in batches of three and returns
// when the last batch is confirmed or a batch before it stays idle for the
// limit. `mode` picks the label in the title.
void DisplayMnemonicInteractive(std::string_view mnemonic, std::string_view mode);

namespace internal {
// Test hook: the idle limit per batch (18 seconds) and the step of the
// countdown (one second).
struct DisplayTiming {
    std::chrono::milliseconds limit{18000};
    std::chrono::milliseconds tick{1000};
};
void setDisplayTiming(DisplayTiming timing);
}  // namespace internal

}  // namespace zuv41::terminal
