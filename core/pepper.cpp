/*
 * Turns a master secret and passphrase into a 32-byte pepper, and the pepper into knock words.
 * DerivePepper validates the secret, NFKD-normalises both inputs, derives a salt by HKDF from the
 * secret alone, and runs Argon2id over the secret followed by the passphrase.
 * DeriveKnockWordsFromPepper expands the pepper with HKDF salted by the identifier and picks four
 * stream bytes per word from the verified core list. DeriveKnockWords chains both steps and wipes
 * the pepper.
 */
#include "core/pepper.hpp"

#include "core/constants.hpp"
#include "core/integrity.hpp"
#include "core/secret.hpp"
#include "crypto/kdf.hpp"
#include "crypto/text.hpp"

namespace zuv41::core {

namespace {

constexpr std::string_view kPepperLabel = "ZUV41-PEPPER-DERIVATION-v1";
constexpr std::string_view kPepperSaltInfo = "ZUV41-PEPPER-DERIVATION-v1-salt";
constexpr std::string_view kKnockInfo = "knock-derivation";
constexpr crypto::Argon2Params kPepperArgon{4, 65536, 4, static_cast<std::uint32_t>(kPepperSize)};

}  // namespace

Result<crypto::ByteArray<kPepperSaltSize>> derivePepperSalt(std::string_view secret, std::string_view /*passphrase*/) {
    // "%s|%s|%s|%d": DeterministicSalt, the label, the secret, the pepper size.
    const std::string size = std::to_string(kPepperSize);
    std::string text;
    crypto::WipeOnExit wipeText(text);
    // Reserving the full length, including three separators, keeps the appends from reallocating
    // and leaving unwiped copies of the secret behind.
    text.reserve(DeterministicSalt.size() + kPepperLabel.size() + secret.size() + size.size() + 3);
    text.append(DeterministicSalt).append("|").append(kPepperLabel).append("|").append(secret).append("|").append(size);

    // HKDF uses an empty salt, and its 16-byte output is copied into a fixed array.
    auto okm = crypto::hkdfSha256(crypto::asBytes(text), {}, crypto::asBytes(kPepperSaltInfo), kPepperSaltSize);
    if (!okm) return wrap("hkdf salt derivation failed", okm.error());
    crypto::ByteArray<kPepperSaltSize> salt{};
    std::copy(okm->begin(), okm->end(), salt.begin());
    return salt;
}

Result<crypto::SecureBytes> DerivePepper(std::string_view secret, std::string_view passphrase) {
    // The length and digit rule is applied to the raw secret, before normalisation.
    if (auto ok = ValidateSecret(secret); !ok) return wrap("invalid master secret", ok.error());
    std::string s = crypto::nfkd(secret);
    crypto::WipeOnExit wipeSecret(s);
    std::string p = crypto::nfkd(passphrase);
    crypto::WipeOnExit wipePassphrase(p);

    auto salt = derivePepperSalt(s, p);
    if (!salt) return wrap("salt derivation failed", salt.error());

    // The Argon2 password is the normalised secret immediately followed by the normalised
    // passphrase.
    crypto::SecureBytes password(s.size() + p.size());
    std::copy(s.begin(), s.end(), password.data());
    std::copy(p.begin(), p.end(), password.data() + s.size());
    auto pepper = crypto::argon2id(password, *salt, kPepperArgon);
    // The salt is wiped whether or not Argon2id succeeded.
    crypto::wipe(*salt);
    if (!pepper) return wrap("argon2id key derivation failed", pepper.error());
    return std::move(*pepper);
}

Result<std::vector<std::string>> DeriveKnockWordsFromPepper(crypto::ByteView pepper, std::string_view identifier,
                                                            int wordCount) {
    if (pepper.empty()) return fail("pepper is empty");
    if (pepper.size() != kPepperSize) {
        return fail("pepper must be 32 bytes for HMAC-SHA256, got {}", pepper.size());
    }
    // The word count must be even and within range: 12 words pass, while 7 or 26 fail.
    if (wordCount < kMinKnockWords || wordCount > kMaxKnockWords || wordCount % 2 != 0) {
        return fail("word count must be even between 6 and 24");
    }

    std::string salt;
    salt.reserve(identifier.size() + kKnockSaltSuffix.size());
    salt.append(identifier).append(kKnockSaltSuffix);
    // The stream holds four bytes per word, so 12 words need 48 bytes.
    auto stream = crypto::hkdfSha256(pepper, crypto::asBytes(salt), crypto::asBytes(kKnockInfo),
                                     static_cast<std::size_t>(wordCount) * 4);
    if (!stream) return wrap("failed to generate entropy", stream.error());

    // The word list is loaded only after the stream is ready; a failed load stays failed for the
    // process.
    if (auto ok = EnsureWordlistLoaded(); !ok) return wrap("failed to load wordlist", ok.error());
    const auto& list = coreWordlist();
    if (list.empty()) return fail("wordlist is empty");
    const auto length = static_cast<std::uint32_t>(list.size());

    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(wordCount));
    for (std::size_t i = 0; i < static_cast<std::size_t>(wordCount); ++i) {
        const std::uint8_t* b = stream->data() + 4 * i;
        // Big-endian: the bytes 00 00 01 02 give 258, so a 100-word list yields index 58.
        const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
        words.push_back(list[v % length]);
    }
    return words;
}

Result<std::vector<std::string>> knockWordsConsumingPepper(std::span<std::uint8_t> pepper,
                                                           std::string_view identifier, int wordCount) {
    auto words = DeriveKnockWordsFromPepper(pepper, identifier, wordCount);
    // The pepper is wiped through the span whatever the result, so the caller's buffer is zero
    // afterwards.
    crypto::wipe(pepper);
    return words;
}

Result<std::vector<std::string>> DeriveKnockWords(std::string_view secret, std::string_view passphrase,
                                                  std::string_view identifier, int wordCount) {
    auto pepper = DerivePepper(secret, passphrase);
    if (!pepper) return wrap("failed to derive pepper", pepper.error());
    // The span views the SecureBytes' own storage, so the wipe reaches this pepper.
    return knockWordsConsumingPepper(pepper->span(), identifier, wordCount);
}

}  // namespace zuv41::core
