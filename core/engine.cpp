/*
 * Turns a master secret, a passphrase and a context label into a word mnemonic. A salt is derived
 * first by HKDF over a text that joins every input, because the Argon2id step and the final HKDF
 * expansion both take it. Argon2id stretches the NFKD-normalized secret and passphrase into a key,
 * which SHA-256 can stretch further, and HKDF then expands it to four bytes per word. Each
 * four-byte chunk picks one fingerprint word. The public entry points check the wordlist and fix
 * the context label before calling deriveMnemonicWithContext.
 */
#include "core/engine.hpp"

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/integrity.hpp"
#include "core/secret.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/text.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"

namespace zuv41::core {

namespace {

// Distinct HKDF info strings keep the salt derivation and the word expansion apart, so their
// outputs never coincide even for related inputs.
constexpr std::string_view kSaltInfo = "ZUV41-salt-derivation";
constexpr std::string_view kWordInfo = "ZUV41-word-derivation";
constexpr std::string_view kBaseIdentityContext = "ZUV41-BASE-IDENTITY";

// The salt text "%s|%s|%d|%s|%s|%d", built in one exactly sized buffer so no
// stray copy of the secret is left behind by reallocation.
std::string saltText(std::string_view normSecret, int wordCount, std::string_view context,
                     std::string_view normPassphrase, int stretch) {
    // With wordCount 9, stretch 0 and the base-identity context, the text reads
    // DeterministicSalt|secret|9|ZUV41-BASE-IDENTITY|passphrase|0.
    const std::string count = std::to_string(wordCount);
    const std::string stretchText = std::to_string(stretch);
    std::string text;
    // The extra 5 is the five '|' separators between the six fields, so none of the appends below
    // has to reallocate.
    text.reserve(DeterministicSalt.size() + normSecret.size() + count.size() + context.size() +
                 normPassphrase.size() + stretchText.size() + 5);
    text.append(DeterministicSalt).append("|");
    text.append(normSecret).append("|");
    text.append(count).append("|");
    text.append(context).append("|");
    text.append(normPassphrase).append("|");
    text.append(stretchText);
    return text;
}

}  // namespace

const std::map<Mode, std::vector<int>>& ValidWordCounts() {
    // The lambda runs once, on the first call; every later call returns the same table.
    static const std::map<Mode, std::vector<int>> table = [] {
        std::map<Mode, std::vector<int>> t;
        auto& zuv = t[Mode(ModeZUV41)];
        // Adds 9, 18, 27 and so on up to 99, which is eleven counts.
        for (int n = 9; n <= 99; n += 9) zuv.push_back(n);
        t[Mode(ModeBIP39)] = {12, 24};
        return t;
    }();
    return table;
}

// Only negative counts fail, so zero passes this check and no upper limit is applied here.
Status checkWordCount(int wordCount) {
    if (wordCount < 0) return fail("invalid word count: {} (must not be negative)", wordCount);
    return {};
}

// total allows one separator per word, one more than needed, so out never reallocates and leaves
// no partial copy behind. For {"a","bc"} it reserves 5 bytes and returns "a bc". Each word is
// wiped once it is copied, and the vector ends up empty.
std::string joinWordsAndWipe(std::vector<std::string>& words) {
    std::size_t total = 0;
    for (const auto& w : words) total += w.size() + 1;
    std::string out;
    out.reserve(total);
    for (auto& w : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
        crypto::wipe(w);
    }
    words.clear();
    return out;
}

Result<crypto::ByteArray<kDerivationSaltSize>> deriveDerivationSalt(std::string_view secret,
                                                                    std::string_view passphrase, int wordCount,
                                                                    int stretch, std::string_view context) {
    // NFKD makes composed and decomposed spellings of the same text give the same salt. Each
    // normalized string gets its wipe guard at once, so every return path passes through it.
    std::string normSecret = crypto::nfkd(secret);
    crypto::WipeOnExit wipeSecret(normSecret);
    std::string normPassphrase = crypto::nfkd(passphrase);
    crypto::WipeOnExit wipePassphrase(normPassphrase);
    std::string text = saltText(normSecret, wordCount, context, normPassphrase, stretch);
    crypto::WipeOnExit wipeText(text);

    // The HKDF salt is empty here; the secret-bearing text is the input key, and the output is
    // exactly kDerivationSaltSize bytes.
    auto okm = crypto::hkdfSha256(crypto::asBytes(text), {}, crypto::asBytes(kSaltInfo), kDerivationSaltSize);
    if (!okm) return std::unexpected(okm.error());
    crypto::ByteArray<kDerivationSaltSize> salt{};
    std::copy(okm->begin(), okm->end(), salt.begin());
    return salt;
}

crypto::SecureBytes stretchEntropy(crypto::ByteView data, int iterations) {
    // With zero or negative iterations the data comes back unchanged. This is how stretch 0 leaves
    // the Argon2id key as it is.
    if (iterations <= 0) return crypto::SecureBytes(data);
    // A SHA-256 digest has 32 bytes, so a 64-byte key shrinks to 32 bytes after the first round.
    // Data shorter than 32 bytes keeps its own length.
    const std::size_t keep = std::min<std::size_t>(data.size(), 32);
    crypto::SecureBytes current(data);
    for (int i = 0; i < iterations; ++i) {
        const auto n = static_cast<std::uint32_t>(i);
        // The round number is appended big-endian. Round 1 hashes current||00 00 00 01.
        const std::uint8_t counter[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        auto digest = crypto::sha256({current.view(), crypto::ByteView(counter)});
        crypto::SecureBytes next(crypto::ByteView(digest.data(), keep));
        // The digest is wiped because next already holds the bytes that are kept.
        crypto::wipe(digest);
        current = std::move(next);
    }
    return current;
}

Result<crypto::SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                          crypto::ByteView salt, int wordCount, int stretch) {
    // The word count is checked first, so a negative count never reaches the costly Argon2id call.
    if (auto ok = checkWordCount(wordCount); !ok) return std::unexpected(ok.error());

    crypto::SecureBytes key;
    {
        std::string normSecret = crypto::nfkd(secret);
        crypto::WipeOnExit wipeSecret(normSecret);
        std::string normPassphrase = crypto::nfkd(passphrase);
        crypto::WipeOnExit wipePassphrase(normPassphrase);
        // The password is the normalized secret directly followed by the normalized passphrase,
        // with no separator between them.
        crypto::SecureBytes password(normSecret.size() + normPassphrase.size());
        std::copy(normSecret.begin(), normSecret.end(), password.data());
        std::copy(normPassphrase.begin(), normPassphrase.end(), password.data() + normSecret.size());

        // These are 8 passes over 262144 KiB (256 MiB) with 4 lanes, giving a 64-byte key.
        const crypto::Argon2Params params{kEngineArgonPasses, kEngineArgonMemoryKiB, kEngineArgonLanes,
                                          kEngineArgonKeyLength};
        auto derived = crypto::argon2id(password, salt, params);
        if (!derived) return wrap("argon2id key derivation failed", derived.error());
        key = std::move(*derived);
    }
    if (stretch > 0) key = stretchEntropy(key, stretch);

    // Four bytes per word: 9 words need 36 bytes, and 24 words need 96.
    const auto length = static_cast<std::size_t>(wordCount) * 4;
    // The expansion reuses the derivation salt as the HKDF salt.
    auto entropy = crypto::hkdfSha256(key, salt, crypto::asBytes(kWordInfo), length);
    if (!entropy) return wrap("hkdf expansion failed", entropy.error());
    return std::move(*entropy);
}

Result<std::vector<std::string>> generateWordsFromEntropy(crypto::ByteView entropy, int wordCount) {
    if (auto ok = checkWordCount(wordCount); !ok) return std::unexpected(ok.error());
    // Only the first 4 × wordCount bytes are read; any bytes after them are ignored.
    const auto need = static_cast<std::size_t>(wordCount) * 4;
    if (entropy.size() < need) {
        return fail("insufficient entropy: need {} bytes, have {}", need, entropy.size());
    }
    const auto& list = wordlists::FingerprintWords();
    if (list.empty()) return fail("wordlist not loaded");
    const auto length = static_cast<std::uint32_t>(list.size());

    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(wordCount));
    for (std::size_t i = 0; i < static_cast<std::size_t>(wordCount); ++i) {
        const std::uint8_t* p = entropy.data() + 4 * i;
        // The four bytes are read big-endian. Bytes 01 02 03 04 give 0x01020304.
        const std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        // Unsigned multiplication wraps modulo 2^32. Word 0 therefore has mix 0 and is simply
        // list[v % length].
        const std::uint32_t mix = static_cast<std::uint32_t>(i) * kWordMixConstant;
        words.push_back(list[(v ^ mix) % length]);
    }
    return words;
}

Result<std::string> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                              int wordCount, int stretch, std::string_view context) {
    if (auto ok = ValidateSecret(secret); !ok) return std::unexpected(ok.error());
    if (auto ok = checkWordCount(wordCount); !ok) return std::unexpected(ok.error());
    // This only tests for an empty list. The public entry points run EnsureWordlistLoaded before
    // calling.
    if (wordlists::FingerprintWords().empty()) return fail("wordlist not loaded - integrity check required");

    auto salt = deriveDerivationSalt(secret, passphrase, wordCount, stretch, context);
    if (!salt) return wrap("salt derivation failed", salt.error());

    auto entropy = expandEntropy(secret, passphrase, *salt, wordCount, stretch);
    // The salt is wiped right after expansion, whether it succeeded or not, because nothing later
    // needs it.
    crypto::wipe(*salt);
    if (!entropy) return wrap("entropy expansion failed", entropy.error());

    auto words = generateWordsFromEntropy(*entropy, wordCount);
    if (!words) return wrap("word generation failed", words.error());
    return joinWordsAndWipe(*words);
}

Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret, std::string_view passphrase) {
    // The secret is checked before the wordlist, so an invalid secret is reported first.
    if (auto ok = ValidateSecret(secret); !ok) return std::unexpected(ok.error());
    if (auto ok = EnsureWordlistLoaded(); !ok) return wrap("wordlist integrity check failed", ok.error());
    return deriveMnemonicWithContext(secret, passphrase, 9, 0, kBaseIdentityContext);
}

Result<std::string> DeriveIdentityMnemonic(std::string_view secret, std::string_view passphrase,
                                           std::int64_t index) {
    // The bounds are inclusive. {:03} pads the index, so index 7 gives the label
    // ZUV41-IDENTITY-007.
    if (index < kMinIdentityIndex || index > kMaxIdentityIndex) {
        return fail("invalid identity index: {} (must be {}-{})", index, kMinIdentityIndex, kMaxIdentityIndex);
    }
    if (auto ok = EnsureWordlistLoaded(); !ok) return wrap("wordlist integrity check failed", ok.error());
    return deriveMnemonicWithContext(secret, passphrase, 9, 0, fmt::format("ZUV41-IDENTITY-{:03}", index));
}

Result<std::string> DeriveWalletMnemonic(std::string_view secret, std::string_view passphrase, int wordCount,
                                         int stretch) {
    if (auto ok = EnsureWordlistLoaded(); !ok) return wrap("wordlist integrity check failed", ok.error());
    // Word count and stretch are passed through unchanged; nothing here checks them against
    // ValidWordCounts. The label is ZUV41-WALLET-001.
    return deriveMnemonicWithContext(secret, passphrase, wordCount, stretch,
                                     fmt::format("ZUV41-WALLET-{:03}", kWalletLabelNumber));
}

}  // namespace zuv41::core
