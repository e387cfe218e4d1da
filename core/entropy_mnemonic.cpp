/*
 * Turns at least 32 bytes of entropy into a mnemonic: SHAKE256 expands it to four bytes per word,
 * then the engine's word rule picks and joins the words.
 */
#include "core/entropy_mnemonic.hpp"

#include "core/engine.hpp"
#include "core/integrity.hpp"
#include "crypto/hash.hpp"
#include "crypto/secure.hpp"

namespace zuv41::core {

Result<std::string> DeriveMnemonicFromEntropy(crypto::ByteView entropy, int wordCount) {
    if (entropy.size() < kMinMnemonicEntropy) return fail("entropy too short: need at least {} bytes", kMinMnemonicEntropy);
    if (auto ok = checkWordCount(wordCount); !ok) return std::unexpected(ok.error());
    if (auto ok = EnsureWordlistLoaded(); !ok) return wrap("wordlist integrity check failed", ok.error());

    // Nine words ask SHAKE256 for 36 bytes, which is exactly what generateWordsFromEntropy reads.
    auto stream = crypto::SecureBytes::adopt(crypto::shake256(entropy, static_cast<std::size_t>(wordCount) * 4));
    auto words = generateWordsFromEntropy(stream, wordCount);
    if (!words) return wrap("word generation failed", words.error());
    return joinWordsAndWipe(*words);
}

}  // namespace zuv41::core
