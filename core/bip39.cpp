/*
 * Turns a secret or raw bytes into BIP-39 mnemonics and checks mnemonics against their checksum.
 * Both derivations settle on 16 or 32 entropy bytes, append a checksum byte whose top 4 or 8 bits
 * come from SHA-256 of the entropy, and pass the result to convertToBIP39Words, which slices it
 * into 11-bit word positions. VerifyBIP39Checksum reverses the slicing through the
 * word-to-position map from getBIP39Wordlist and recomputes the checksum. Both derivations first
 * call EnsureWordlistLoaded, the secret path also VerifyWordlistIntegrity. Intermediate secrets
 * are held in SecureBytes or under WipeOnExit.
 */
#include "core/bip39.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/engine.hpp"
#include "core/integrity.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"

namespace zuv41::core {

namespace {

// Prepended to the NFKD passphrase to form the PBKDF2 salt.
constexpr std::string_view kSeedSaltPrefix = "mnemonic";

struct Sizes {
    std::size_t entropyBytes;  // ENT / 8
    unsigned checksumBits;     // CS
};

// 12 words: 16 bytes and 4 checksum bits; 24 words: 32 bytes and 8 bits.
std::optional<Sizes> sizesFor(std::size_t wordCount) {
    // 12 * 11 = 132 bits, i.e. 128 entropy plus 4 checksum bits; 24 * 11 = 264 bits, i.e. 256 plus
    // 8.
    if (wordCount == 12) return Sizes{16, 4};
    if (wordCount == 24) return Sizes{32, 8};
    return std::nullopt;
}

Status checkBIP39WordCount(int wordCount) {
    if (wordCount != 12 && wordCount != 24) {
        return fail("invalid BIP39 word count: {} (must be 12 or 24)", wordCount);
    }
    return {};
}

// The leading CS bits of SHA-256(entropy), the rest of the byte zero.
std::uint8_t checksumByte(crypto::ByteView entropy, unsigned checksumBits) {
    const auto digest = crypto::sha256(entropy);
    // For CS = 4, 0xFF << 4 truncates to 0xF0; for CS = 8 the shift is zero and the mask is 0xFF.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - checksumBits));
    return digest[0] & mask;
}

// The words of ENT entropy bytes followed by their checksum byte.
Result<std::vector<std::string>> wordsWithChecksum(crypto::ByteView entropy, const Sizes& sizes, int wordCount) {
    // 17 or 33 bytes, exactly ceil(11 * n / 8). The caller must supply at least entropyBytes
    // bytes, since the copy reads that many.
    crypto::SecureBytes data(sizes.entropyBytes + 1);
    std::copy(entropy.begin(), entropy.begin() + static_cast<std::ptrdiff_t>(sizes.entropyBytes), data.data());
    data[sizes.entropyBytes] = checksumByte(entropy.first(sizes.entropyBytes), sizes.checksumBits);
    return convertToBIP39Words(data, wordCount);
}

bool debugOn() { return settings().debugOutput; }

}  // namespace

Result<std::string> DeriveBIP39Mnemonic(std::string_view secret, std::string_view passphrase, int wordCount) {
    if (debugOn()) fmt::print(stdout, "\n=== BIP39 DERIVATION DEBUG ===\n");
    // The dereference of sizesFor below relies on this check having passed.
    if (auto ok = checkBIP39WordCount(wordCount); !ok) return std::unexpected(ok.error());
    if (auto ok = EnsureWordlistLoaded(); !ok) {
        return wrap("❌ CRITICAL: Wordlist integrity check failed", ok.error());
    }
    if (auto ok = VerifyWordlistIntegrity(); !ok) return wrap("❌ Periodic wordlist verification failed", ok.error());

    const Sizes sizes = *sizesFor(static_cast<std::size_t>(wordCount));
    if (debugOn()) {
        fmt::print(stdout, "Word count: {}\n", wordCount);
        fmt::print(stdout, "Entropy bytes: {}\n", sizes.entropyBytes);
        fmt::print(stdout, "Checksum bits: {}\n", sizes.checksumBits);
    }

    crypto::SecureBytes seed;
    {
        // The braces bound the scope so that the normalised secret and salt are wiped before word
        // conversion begins.
        std::string normSecret = crypto::nfkd(secret);
        crypto::WipeOnExit wipeSecret(normSecret);
        std::string salt = crypto::nfkd(passphrase);
        crypto::WipeOnExit wipeSalt(salt);
        salt.insert(0, kSeedSaltPrefix);
        // One byte beyond the entropy is requested; only the first entropyBytes feed the words.
        auto derived = crypto::pbkdf2HmacSha512(crypto::asBytes(normSecret), crypto::asBytes(salt),
                                                kBIP39SeedIterations, sizes.entropyBytes + 1);
        if (!derived) return std::unexpected(derived.error());
        seed = std::move(*derived);
    }

    auto words = wordsWithChecksum(seed.view().first(sizes.entropyBytes), sizes, wordCount);
    if (!words) return std::unexpected(words.error());
    // The fresh words are checked again through the word-to-position map. On failure they still
    // pass through joinWordsAndWipe before the error is returned.
    if (!VerifyBIP39Checksum(*words)) {
        joinWordsAndWipe(*words);
        return fail("generated mnemonic failed checksum validation");
    }
    return joinWordsAndWipe(*words);
}

Result<std::string> DeriveBIP39MnemonicFromEntropy(crypto::ByteView entropy, int wordCount) {
    if (auto ok = checkBIP39WordCount(wordCount); !ok) return std::unexpected(ok.error());
    if (auto ok = EnsureWordlistLoaded(); !ok) return wrap("wordlist integrity check failed", ok.error());

    const Sizes sizes = *sizesFor(static_cast<std::size_t>(wordCount));
    crypto::SecureBytes source;
    // Longer input is cut to the first 16 or 32 bytes. Shorter input is expanded instead: 20 bytes
    // for 24 words become 32 bytes of SHAKE256 over those 20.
    if (entropy.size() >= sizes.entropyBytes) {
        source = crypto::SecureBytes(entropy.first(sizes.entropyBytes));
    } else {
        source = crypto::SecureBytes::adopt(crypto::shake256(entropy, sizes.entropyBytes));
    }
    auto words = wordsWithChecksum(source, sizes, wordCount);
    if (!words) return std::unexpected(words.error());
    return joinWordsAndWipe(*words);
}

Result<std::vector<std::string>> convertToBIP39Words(crypto::ByteView data, int wordCount) {
    if (auto ok = checkWordCount(wordCount); !ok) return std::unexpected(ok.error());
    const std::size_t count = static_cast<std::size_t>(wordCount);
    // For 12 words, (132 + 7) / 8 = 17 bytes.
    const std::size_t need = (11 * count + 7) / 8;
    if (data.size() < need) return fail("insufficient entropy: need {} bytes, have {}", need, data.size());

    auto list = getBIP39Wordlist();
    if (!list) return wrap("failed to get BIP39 wordlist", list.error());

    std::vector<std::string> words;
    words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t position = 0;
        for (std::size_t bit = 11 * i; bit < 11 * i + 11; ++bit) {
            // Bit k of data is bit 7 - k % 8 of byte k / 8, most significant first. Word 0 takes
            // all of byte 0 and the top 3 bits of byte 1.
            position = (position << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        // Eleven bits give positions below 2048, so this fires only for a shorter list.
        if (position >= list->words.size()) {
            return fail("word index out of range: {} (max: {}) - possible entropy corruption", position,
                        list->words.size() - 1);
        }
        words.push_back(list->words[position]);
    }
    return words;
}

Result<BIP39Wordlist> getBIP39Wordlist() {
    if (auto ok = EnsureWordlistLoaded(); !ok) return wrap("wordlist integrity check failed", ok.error());
    const auto& list = wordlists::FingerprintWords();
    if (list.empty()) return fail("wordlist is empty - possible corruption");
    BIP39Wordlist out{list, {}};
    out.positions.reserve(list.size());
    // The keys view strings in the list. For a repeated word, emplace keeps its first position.
    for (std::size_t i = 0; i < list.size(); ++i) out.positions.emplace(list[i], i);
    return out;
}

bool VerifyBIP39Checksum(std::span<const std::string> words) {
    auto list = getBIP39Wordlist();
    if (!list) {
        if (debugOn()) fmt::print(stdout, "[DEBUG] Failed to get wordlist for checksum verification: {}\n",
                                  list.error().message);
        return false;
    }
    const auto sizes = sizesFor(words.size());
    if (!sizes) {
        if (debugOn()) fmt::print(stdout, "[DEBUG] Invalid word count for BIP39 checksum: {}\n", words.size());
        return false;
    }

    crypto::SecureBytes packed((11 * words.size() + 7) / 8);
    std::size_t bit = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Lower-casing lets any case match; the lower-case copy is wiped right after the lookup.
        std::string lower = toLowerText(words[i]);
        const auto found = list->positions.find(std::string_view(lower));
        crypto::wipe(lower);
        if (found == list->positions.end()) {
            if (debugOn()) fmt::print(stdout, "[DEBUG] Word not in wordlist at position {}: {}\n", i + 1, words[i]);
            return false;
        }
        for (int b = 10; b >= 0; --b, ++bit) {
            if ((found->second >> b) & 1u) packed[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
    }

    const auto digest = crypto::sha256(packed.view().first(sizes->entropyBytes));
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - sizes->checksumBits));
    // For 12 words, byte 16 holds bits 128..131 in its top nibble, which are compared with the top
    // 4 bits of the digest.
    return (digest[0] & mask) == (packed[sizes->entropyBytes] & mask);
}

bool IsValidWord(std::string_view word) {
    // Looks the word up in coreWordIndex rather than in the map built by getBIP39Wordlist.
    if (!EnsureWordlistLoaded()) return false;
    return coreWordIndex().contains(toLowerText(word));
}

}  // namespace zuv41::core
