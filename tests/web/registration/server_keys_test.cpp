/*
 * Checks how a 32-byte registration proof and a device ID become a server ID and a set of server
 * keys. keys() first derives the server ID from the proof and then passes that ID into
 * deriveServerKeysFromProof, so every key test starts from the same pair. The tests pin known
 * output values, key sizes and layout, repeatability, rejection of other proof lengths, what the
 * derivation writes to stderr, the JSON form of ServerSetupResult and what wipeSecrets clears.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/identity.hpp"
#include "crypto/hash.hpp"
#include "crypto/text.hpp"
#include "web/registration/server_keys.hpp"

namespace zuv41::web::registration {
namespace {

// The "base" proof of "correct horse battery staple" stands in for a
// registration proof.
crypto::Bytes proof() {
    return *crypto::hexDecode("33208b207bf03da94e2f675e8bca6b10f78151537e367a29baae15b9428c4503");
}

// On a failed derivation it records a test failure and returns an empty ServerSetupResult, so the
// calling test carries on and fails on its own checks instead of dereferencing an empty result.
ServerSetupResult keys(std::int64_t deviceID) {
    auto result = deriveServerKeysFromProof(proof(), deriveServerIDFromProof(proof(), deviceID), deviceID);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ServerSetupResult{};
}

// An unset optional prints as "<null>", so two unset fields compare equal and an unset field never
// equals a hex value.
std::string hex(const std::optional<crypto::Bytes>& bytes) { return bytes ? crypto::hexEncode(*bytes) : "<null>"; }

TEST(ServerID, HashesTheDeviceIDWithoutLeadingZeros) {
    const auto p = proof();
    // The expected ID is rebuilt by hand: the proof bytes, then the ASCII text and the decimal
    // device ID with no zero padding (1000 as "1000"), hashed with SHA3-256 and cut to the first
    // 16 bytes, which hexEncode turns into 32 characters.
    const std::string text = "server-id-derivation1000";
    crypto::Bytes input(p.begin(), p.end());
    input.insert(input.end(), text.begin(), text.end());
    const auto digest = crypto::sha3_256(input);
    EXPECT_EQ(deriveServerIDFromProof(p, 1000), crypto::hexEncode(crypto::ByteView(digest.data(), 16)));
    // A fixed string catches a change in the hashing that the hand-built digest above would follow
    // along with.
    EXPECT_EQ(deriveServerIDFromProof(p, 1000), "3be5f890c72519105f4d42933f5168f5");
    // Changing only the device ID must change the server ID.
    EXPECT_NE(deriveServerIDFromProof(p, 1001), deriveServerIDFromProof(p, 1000));
}

// Expected values computed independently (HKDF over SHA3-256 in Python, info
// "0001000").
TEST(ServerKeys, MatchKnownValues) {
    const auto r = keys(1000);
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.ServerID, "3be5f890c72519105f4d42933f5168f5");
    EXPECT_EQ(r.MasterMnemonic, "b7979c1db6a9eb6cbf963a1bca70ae24d506d1958dcad224c4f80b692c58c3b9");
    EXPECT_EQ(hex(r.Pepper), "c6d0c0999d9fe9a86e7add05171552adae73dcb2dc071d6a69a9daadb9df573e");
    ASSERT_TRUE(r.DilithiumPrivate && r.DilithiumPublic && r.Ed25519Private && r.Ed25519Public);
    EXPECT_EQ(crypto::hexEncode(crypto::ByteView(*r.DilithiumPrivate).first(32)),
              "4cd5668647dbcbe3d015e49178882ec4d176739054934d7f12d828587157a739");
    EXPECT_EQ(crypto::hexEncode(crypto::ByteView(*r.Ed25519Private).first(32)),
              "8ce8b4da4f5f40539e81c286db269424fbf2c7f61ad2367ac11d35eb08bd12ea");
    // A successful derivation leaves Error empty.
    EXPECT_TRUE(r.Error.empty());
}

TEST(ServerKeys, HaveTheRightShape) {
    const auto r = keys(1000);
    ASSERT_TRUE(r.DilithiumPrivate && r.DilithiumPublic && r.Ed25519Private && r.Ed25519Public && r.Pepper);
    EXPECT_EQ(r.DilithiumPrivate->size(), 4864u);
    EXPECT_EQ(r.DilithiumPublic->size(), 2592u);
    EXPECT_EQ(r.Ed25519Public->size(), 32u);
    EXPECT_EQ(r.Ed25519Private->size(), 64u);
    EXPECT_EQ(r.Pepper->size(), 32u);
    // rho opens both Dilithium keys; the Ed25519 private key is seed || public.
    EXPECT_TRUE(std::equal(r.DilithiumPublic->begin(), r.DilithiumPublic->begin() + 32, r.DilithiumPrivate->begin()));
    // Bytes 32 to 63 of the 64-byte private key must equal the 32-byte public key.
    EXPECT_TRUE(std::equal(r.Ed25519Public->begin(), r.Ed25519Public->end(), r.Ed25519Private->begin() + 32));
    // Name and fingerprint are the proof family's.
    EXPECT_EQ(r.Fingerprint, core::DeriveDeviceFingerprintFromProof(proof(), 1000));
    EXPECT_EQ(r.DeviceName, core::DeriveDeviceNameFromProof(proof(), 1000));
    // Fixed strings catch a change in the shared name derivation, which the two calls above would
    // follow along with.
    EXPECT_EQ(r.Fingerprint, "abuse-aisle-balcony-aerobic");
    EXPECT_EQ(r.DeviceName, "ask-adult.beauty-behind.yorv");
}

TEST(ServerKeys, AreReproducibleAndBoundToTheDevice) {
    const auto a = keys(1000);
    const auto b = keys(1000);
    const auto c = keys(1001);
    // Member pointers let one loop run two checks on each byte field: the same device gives the
    // same bytes, and device 1001 gives different ones. Comparing through hex() means an unset
    // field fails visibly as "<null>".
    for (auto field : {&ServerSetupResult::DilithiumPublic, &ServerSetupResult::DilithiumPrivate,
                       &ServerSetupResult::Ed25519Public, &ServerSetupResult::Ed25519Private,
                       &ServerSetupResult::Pepper}) {
        EXPECT_EQ(hex(a.*field), hex(b.*field));
        EXPECT_NE(hex(a.*field), hex(c.*field));
    }
    // The string fields get the same two checks, compared directly.
    for (auto field : {&ServerSetupResult::ServerID, &ServerSetupResult::Fingerprint,
                       &ServerSetupResult::DeviceName, &ServerSetupResult::MasterMnemonic}) {
        EXPECT_EQ(a.*field, b.*field);
        EXPECT_NE(a.*field, c.*field);
    }
}

TEST(ServerKeys, RefuseProofsOfAnotherLength) {
    // Empty input, one byte short and one byte long all fail with the same message.
    for (std::size_t size : {0u, 31u, 33u}) {
        auto result = deriveServerKeysFromProof(crypto::Bytes(size, 1), "id", 1000);
        ASSERT_FALSE(result) << size;
        EXPECT_EQ(result.error().message, "proof must be 32 bytes");
    }
}

TEST(ServerKeys, LogTheNamesButNoKeyMaterial) {
    ::testing::internal::CaptureStderr();
    // Only this derivation's output is captured. The device ID is logged zero-padded to seven
    // digits, so 1234 appears as 0001234. The fingerprint and name must appear, but neither the
    // mnemonic nor the pepper's hex may.
    const auto r = keys(1234);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("🔍 Derived server authentication material for device 0001234\n"), std::string::npos) << log;
    EXPECT_NE(log.find("   Auth Fingerprint: " + r.Fingerprint + " (for this session only)\n"), std::string::npos);
    EXPECT_NE(log.find("   Auth Device Name: " + r.DeviceName + " (for this session only)\n"), std::string::npos);
    EXPECT_EQ(log.find(r.MasterMnemonic), std::string::npos);
    EXPECT_EQ(log.find(crypto::hexEncode(*r.Pepper)), std::string::npos);
}

TEST(ServerSetupResultJson, KeepsFieldOrderAndWritesNullForUnfilledBytes) {
    ServerSetupResult r;
    r.Success = true;
    r.ServerID = "sid";
    r.Fingerprint = "a-b-c-d";
    r.Ed25519Public = crypto::Bytes{0xFB, 0xFF};
    // Unset byte fields are written as null and set ones as base64, so {0xFB, 0xFF} becomes
    // "+/8=". An empty master_mnemonic is still written as "", while device_name and error are
    // left out while empty.
    Json j = r;
    EXPECT_EQ(toJson(j),
              R"({"success":true,"server_id":"sid","fingerprint":"a-b-c-d","dilithium_public":null,)"
              R"("ed25519_public":"+/8=","dilithium_private":null,"ed25519_private":null,"pepper":null,)"
              R"("master_mnemonic":""})");
    r.DeviceName = "a-b.c-d.yorv";
    r.Error = "boom";
    j = r;
    // Reading the keys by iteration checks their order, which a plain JSON comparison would not.
    // device_name comes right after fingerprint, and error comes last.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "server_id", "fingerprint", "device_name",
                                              "dilithium_public", "ed25519_public", "dilithium_private",
                                              "ed25519_private", "pepper", "master_mnemonic", "error"}));
}

TEST(ServerSetupResult, WipeSecretsClearsThePrivateFields) {
    auto r = keys(1000);
    // The private keys and pepper must become unset and the mnemonic empty, while both public keys
    // stay set.
    r.wipeSecrets();
    EXPECT_FALSE(r.DilithiumPrivate || r.Ed25519Private || r.Pepper);
    EXPECT_TRUE(r.MasterMnemonic.empty());
    EXPECT_TRUE(r.DilithiumPublic && r.Ed25519Public);
}

}  // namespace
}  // namespace zuv41::web::registration
