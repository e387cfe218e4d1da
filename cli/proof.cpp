/*
 * Turns a secret and passphrase into a hex proof with PBKDF2, and turns such a hex proof into the
 * 9-word base mnemonic; getBaseMnemonicFromProof takes the string deriveProofCLI returns.
 */
#include "cli/proof.hpp"

#include "core/constants.hpp"
#include "core/entropy_mnemonic.hpp"
#include "crypto/kdf.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"

namespace zuv41::cli {

namespace {
constexpr int kBaseMnemonicWords = 9;
}

Result<std::string> deriveProofCLI(std::string_view secret, std::string_view passphrase, std::string_view purpose) {
    // The password is the secret's bytes followed directly by the passphrase's, with no separator,
    // so secret "ab" with passphrase "c" gives the same proof as "a" with "bc".
    crypto::SecureBytes password(secret.size() + passphrase.size());
    std::copy(secret.begin(), secret.end(), password.data());
    std::copy(passphrase.begin(), passphrase.end(), password.data() + secret.size());

    std::string salt;
    salt.reserve(core::kProofSaltPrefix.size() + purpose.size() + core::kProofSaltSuffix.size());
    salt.append(core::kProofSaltPrefix).append(purpose).append(core::kProofSaltSuffix);

    auto proof = crypto::pbkdf2HmacSha256(password, crypto::asBytes(salt), kProofIterations, kProofSize);
    if (!proof) return std::unexpected(proof.error());
    return crypto::hexEncode(*proof);
}

Result<std::string> getBaseMnemonicFromProof(std::string_view proofHex) {
    auto decoded = crypto::hexDecode(proofHex);
    if (!decoded) return fail("invalid proof hex: {}", decoded.error().message);
    // The decoded proof bytes are moved into SecureBytes before they serve as entropy for the
    // mnemonic.
    const auto proof = crypto::SecureBytes::adopt(std::move(*decoded));
    auto mnemonic = core::DeriveMnemonicFromEntropy(proof, kBaseMnemonicWords);
    if (!mnemonic) return fail("failed to derive mnemonic: {}", mnemonic.error().message);
    return mnemonic;
}

}  // namespace zuv41::cli
