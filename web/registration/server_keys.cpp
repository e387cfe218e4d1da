/*
 * Derives a registered server's identifier and key material from a 32-byte registration proof and
 * a device ID, so the same inputs always give the same outputs. deriveServerIDFromProof hashes the
 * proof, a fixed label and the decimal device ID. deriveServerKeysFromProof checks the proof,
 * loads the wordlist, and then expands the proof with HKDF under a separate label for each output.
 * It builds the Dilithium and Ed25519 key pairs from two of these outputs and fills a
 * ServerSetupResult. Any step that fails returns a wrapped error instead of a partly filled
 * result.
 */
#include "web/registration/server_keys.hpp"

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/identity.hpp"
#include "core/integrity.hpp"
#include "core/log.hpp"
#include "crypto/dilithium.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"

namespace zuv41::web::registration {

namespace {

constexpr std::string_view kServerIDLabel = "server-id-derivation";
constexpr std::size_t kServerIDBytes = 16;
constexpr std::size_t kSeedSize = 32;

// Builds owned Bytes from the view, so the result keeps its data after the derivation's buffers go
// away.
crypto::Bytes copyOut(crypto::ByteView bytes) { return crypto::Bytes(bytes.begin(), bytes.end()); }

}  // namespace

std::string deriveServerIDFromProof(crypto::ByteView proof, std::int64_t deviceID) {
    // Plain decimal with no padding, so device 42 is hashed as "42", not "0000042" as in the key
    // derivation.
    const std::string id = std::to_string(deviceID);
    const auto digest = crypto::sha3_256({proof, crypto::asBytes(kServerIDLabel), crypto::asBytes(id)});
    return crypto::hexEncode(crypto::ByteView(digest.data(), kServerIDBytes));
}

Result<ServerSetupResult> deriveServerKeysFromProof(crypto::ByteView proof, std::string_view serverID,
                                                    std::int64_t deviceID) {
    // Rejects any other proof length before any work is done.
    if (proof.size() != kServerProofSize) return fail("proof must be 32 bytes");
    if (auto ok = core::EnsureWordlistLoaded(); !ok) return wrap("failed to load wordlist", ok.error());

    ServerSetupResult result;
    result.Fingerprint = core::DeriveDeviceFingerprintFromProof(proof, deviceID);
    result.DeviceName = core::DeriveDeviceNameFromProof(proof, deviceID);

    // Zero-pads to seven digits, so device 42 gives "0000042". Changing this format would change
    // every derived key.
    const std::string info = fmt::format("{:07}", deviceID);
    auto expand = [&](std::string_view label, std::size_t length) {
        return crypto::hkdfSha3_256(proof, crypto::asBytes(label), crypto::asBytes(info), length);
    };

    auto dilithiumPrivate = expand(core::kServerDilithiumLabel, crypto::kDilithium5PrivateKeySize);
    if (!dilithiumPrivate) return wrap("failed to derive Dilithium private key", dilithiumPrivate.error());
    // The public key is recomputed from the raw HKDF bytes, so this fails when those bytes do not
    // form a valid private key.
    auto dilithiumPublic = crypto::dilithium5PublicFromPrivate(*dilithiumPrivate);
    if (!dilithiumPublic) return wrap("failed to unmarshal Dilithium private key", dilithiumPublic.error());

    auto seed = expand(core::kServerEd25519Label, kSeedSize);
    if (!seed) return wrap("failed to derive Ed25519 seed", seed.error());
    // The fixed-extent span is valid because expand was asked for exactly kSeedSize bytes.
    auto ed25519 = crypto::ed25519FromSeed(std::span<const std::uint8_t, kSeedSize>(seed->data(), kSeedSize));
    if (!ed25519) return wrap("failed to create Ed25519 key pair", ed25519.error());

    auto pepper = expand(core::kServerPepperLabel, 32);
    if (!pepper) return wrap("failed to derive pepper", pepper.error());

    auto mnemonicSeed = expand(core::kServerMnemonicLabel, 32);
    if (!mnemonicSeed) return wrap("failed to derive mnemonic seed", mnemonicSeed.error());

    core::logf("🔍 Derived server authentication material for device {:07}", deviceID);
    core::logf("   Auth Fingerprint: {} (for this session only)", result.Fingerprint);
    core::logf("   Auth Device Name: {} (for this session only)", result.DeviceName);

    result.Success = true;
    result.ServerID = std::string(serverID);
    result.DilithiumPublic = copyOut(*dilithiumPublic);
    result.DilithiumPrivate = copyOut(*dilithiumPrivate);
    result.Ed25519Public = copyOut(ed25519->publicKey);
    result.Ed25519Private = copyOut(ed25519->privateKey);
    result.Pepper = copyOut(*pepper);
    // The 32 derived bytes are stored as 64 hex digits.
    result.MasterMnemonic = crypto::hexEncode(*mnemonicSeed);
    return result;
}

}  // namespace zuv41::web::registration
