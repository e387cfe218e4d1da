// Known-answer tests for digests, MACs, key derivation, AES-GCM and Ed25519.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/aead.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_internal.hpp"
#include "crypto/text.hpp"

namespace zuv41::crypto {
namespace {

// Decodes a vector's hex. A bad vector fails the test but yields empty bytes, so the test goes on
// and reports the mismatch as well.
Bytes unhex(std::string_view hex) {
    auto bytes = hexDecode(hex);
    if (!bytes) ADD_FAILURE() << "bad test vector: " << bytes.error().message;
    return bytes.value_or(Bytes{});
}

std::string hexOf(ByteView bytes) { return hexEncode(bytes); }

Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// ---------------------------------------------------------------- digests

TEST(Digest, PublishedValues) {
    // FIPS 180-4 example "abc"; FIPS 202 digests of the empty message.
    EXPECT_EQ(hexOf(sha256(asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty default-constructed ByteView stands for the empty message.
    EXPECT_EQ(hexOf(sha3_256(ByteView{})),
              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(hexOf(sha3_512(ByteView{})),
              "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
              "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
}

TEST(Digest, PiecesEqualTheConcatenation) {
    const ByteView none{};
    // A braced list of views is hashed as their concatenation, with empty pieces adding nothing,
    // so a, none, bc must hash like abc.
    EXPECT_EQ(sha256({asBytes("a"), none, asBytes("bc")}), sha256(asBytes("abc")));
    EXPECT_EQ(sha3_256({asBytes("hello"), asBytes(" world")}), sha3_256(asBytes("hello world")));
    EXPECT_EQ(hexOf(sha3_512({asBytes("hello"), asBytes(" "), none, asBytes("world")})),
              "840006653e9ac9e95117a15c915caab81662918e925de9e004f774ff82d7079a"
              "40d4d27b1b372657c61d46d470304c88c788b3a4527ad074d1dccbee5dbaa99a");
    // The pieces ab+c and a+bd join to the different messages abc and abd, so the piece boundaries
    // must not hide the change in content.
    EXPECT_NE(sha3_256({asBytes("ab"), asBytes("c")}), sha3_256({asBytes("a"), asBytes("bd")}));
}

TEST(Digest, ShakeAnyLength) {
    const std::string shake256Empty100 =
        "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
        "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"
        "141e96616fb13957692cc7edd0b45ae3dc07223c8e92937bef84bc0eab862853"
        "349ec755";
    // SHAKE output is one stream, so the 32-byte read must equal the first 64 hex digits of the
    // 100-byte read.
    EXPECT_EQ(hexOf(shake256({}, 32)), shake256Empty100.substr(0, 64));
    EXPECT_EQ(hexOf(shake256({}, 100)), shake256Empty100);
    EXPECT_EQ(hexOf(shake128({}, 32)),
              "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");

    // A long read is an extension of a short one.
    const Bytes seed = repeated(0x5a, 32);
    const Bytes longOut = shake256(seed, 396);
    ASSERT_EQ(longOut.size(), 396u);
    const Bytes shortOut = shake256(seed, 33);
    // The reads of 33 and 396 bytes cross SHAKE256's 136-byte rate (396 is 2 x 136 + 124), so the
    // prefix check spans several squeeze blocks.
    EXPECT_TRUE(std::equal(shortOut.begin(), shortOut.end(), longOut.begin()));

    // A zero length gives empty output, not an error.
    EXPECT_TRUE(shake256(seed, 0).empty());
    EXPECT_TRUE(shake128(seed, 0).empty());
}

TEST(Hmac, Rfc4231TestCase2AndEmptyKey) {
    const auto key = asBytes("Jefe");
    const auto data = asBytes("what do ya want for nothing?");
    // The 4-byte key Jefe is shorter than a hash block, so it is zero-padded to the block size
    // inside HMAC.
    EXPECT_EQ(hexOf(hmacSha256(key, data)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hexOf(hmacSha512(key, data)),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
              "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
    // Empty key and message; value from Python's hmac module.
    EXPECT_EQ(hexOf(hmacSha256({}, {})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// ---------------------------------------------------------------- HKDF

TEST(Hkdf, Rfc5869Sha256) {
    const Bytes ikm = repeated(0x0b, 22);
    // Test case 1.
    auto okm = hkdfSha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm) << okm.error().message;
    EXPECT_EQ(hexOf(*okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: empty salt and info.
    okm = hkdfSha256(ikm, {}, {}, 42);
    ASSERT_TRUE(okm) << okm.error().message;
    EXPECT_EQ(hexOf(*okm),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, Sha3_256) {
    // Computed once with Python 3: RFC 5869 extract and expand written out by
    // hand over hmac.new(..., 'sha3_256'), with the inputs of RFC 5869 test
    // case 1, and (second case) an empty salt replaced by 32 zero bytes.
    auto okm = hkdfSha3_256(repeated(0x0b, 22), unhex("000102030405060708090a0b0c"),
                            unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm) << okm.error().message;
    EXPECT_EQ(hexOf(*okm),
              "0c5160501d65021deaf2c14f5abce04c5bd2635abceeba61c2edb6e8ed72674900557728f2c9f2c4c179");

    // This case asks for 80 bytes, three 32-byte blocks with the last cut to 16, and has an empty
    // salt.
    okm = hkdfSha3_256(asBytes("input key material"), {}, asBytes("zuv41 info"), 80);
    ASSERT_TRUE(okm) << okm.error().message;
    EXPECT_EQ(hexOf(*okm),
              "8e6a092b55665cc82fa672a4d0ef3d26292b80bbbcdf8ddd404d796edf91fdb6"
              "730f0b8e68d64dbe919a7546ca9722b82f74c61b97e5d3236416eb4088f4bc02"
              "e6a4c728408eb041b93e26e0a15efab7");
}

using HkdfFn = Result<SecureBytes> (*)(ByteView, ByteView, ByteView, std::size_t);

// Runs the same checks on both HKDF variants, which share the HkdfFn signature.
class HkdfBoth : public ::testing::TestWithParam<HkdfFn> {};

TEST_P(HkdfBoth, EmptySaltIsHashLengthZeros) {
    // Both digests are 32 bytes long, so for either one an empty salt must act like 32 zero bytes.
    const Bytes zeros(32, 0);
    auto implicit = GetParam()(asBytes("secret"), {}, asBytes("info"), 64);
    auto explicitZeros = GetParam()(asBytes("secret"), zeros, asBytes("info"), 64);
    ASSERT_TRUE(implicit && explicitZeros);
    EXPECT_EQ(hexOf(*implicit), hexOf(*explicitZeros));
}

TEST_P(HkdfBoth, LengthLimits) {
    // 8160 is 255 blocks of 32 bytes, the most an expand with a one-byte block counter can give.
    // 8161 is one byte over, and the error states both numbers.
    auto atLimit = GetParam()(asBytes("k"), asBytes("s"), {}, 8160);
    ASSERT_TRUE(atLimit) << atLimit.error().message;
    EXPECT_EQ(atLimit->size(), 8160u);

    auto over = GetParam()(asBytes("k"), asBytes("s"), {}, 8161);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "hkdf: requested length 8161 exceeds limit 8160");

    // A zero length succeeds with empty output.
    auto empty = GetParam()(asBytes("k"), asBytes("s"), {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Empty key material is allowed.
    auto noKey = GetParam()({}, {}, {}, 32);
    ASSERT_TRUE(noKey) << noKey.error().message;
    EXPECT_EQ(noKey->size(), 32u);
}

INSTANTIATE_TEST_SUITE_P(Digests, HkdfBoth, ::testing::Values(&hkdfSha256, &hkdfSha3_256));

// ---------------------------------------------------------------- PBKDF2

TEST(Pbkdf2, KnownAnswers) {
    struct Case {
        // Both PBKDF2 functions have this one pointer type, so one table holds SHA-256 and SHA-512
        // cases.
        decltype(&pbkdf2HmacSha256) fn;
        std::uint32_t iterations;
        std::size_t length;
        std::string expected;
    };
    // SHA-256 values as published for RFC 6070's inputs; SHA-512 from Python's
    // hashlib.pbkdf2_hmac.
    const std::vector<Case> cases = {
        {&pbkdf2HmacSha256, 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {&pbkdf2HmacSha256, 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {&pbkdf2HmacSha512, 4096, 64,
         "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5"
         "143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
    };
    for (const auto& c : cases) {
        // Every case uses the RFC 6070 password and salt; only the iteration count and output
        // length vary.
        auto out = c.fn(asBytes("password"), asBytes("salt"), c.iterations, c.length);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(hexOf(*out), c.expected) << c.iterations << " iterations";
    }
}

TEST(Pbkdf2, EdgeCases) {
    for (auto fn : {&pbkdf2HmacSha256, &pbkdf2HmacSha512}) {
        // A count of 0 is rejected, as is 0x80000000. That count is printed in decimal, as
        // 2147483648.
        auto zero = fn(asBytes("password"), asBytes("salt"), 0, 32);
        ASSERT_FALSE(zero);
        EXPECT_EQ(zero.error().message, "pbkdf2: iteration count must be at least 1");

        auto huge = fn(asBytes("password"), asBytes("salt"), 0x80000000u, 32);
        ASSERT_FALSE(huge);
        EXPECT_EQ(huge.error().message, "pbkdf2: iteration count 2147483648 too large");

        auto empty = fn(asBytes("password"), asBytes("salt"), 1, 0);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());

        // An empty password and salt are allowed and still give the 16 bytes asked for.
        auto noInputs = fn({}, {}, 2, 16);
        ASSERT_TRUE(noInputs) << noInputs.error().message;
        EXPECT_EQ(noInputs->size(), 16u);
    }
}

// ---------------------------------------------------------------- Argon2id

TEST(Argon2id, Rfc9106Vector) {
    // RFC 9106 section 5.3: Argon2id version 0x13 with secret and associated data.
    const Bytes password = repeated(0x01, 32);
    const Bytes salt = repeated(0x02, 16);
    const Bytes secret = repeated(0x03, 8);
    const Bytes ad = repeated(0x04, 12);
    // The keyed internal entry point takes the secret and associated data that this vector needs.
    auto tag = internal::argon2idKeyed(password, salt, secret, ad,
                                       {.passes = 3, .memoryKiB = 32, .lanes = 4, .outLen = 32});
    ASSERT_TRUE(tag) << tag.error().message;
    EXPECT_EQ(hexOf(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, MatchesCommandLineTool) {
    // printf password | argon2 somesalt -id -t 2 -k 65536 -p 4 -l 32 -r
    auto tag = argon2id(asBytes("password"), asBytes("somesalt"),
                        {.passes = 2, .memoryKiB = 65536, .lanes = 4, .outLen = 32});
    ASSERT_TRUE(tag) << tag.error().message;
    EXPECT_EQ(hexOf(*tag), "1a9677b0afe81fda7b548895e7a1bfeb8668ffc19a530e37e088a668fab1c02a");
}

TEST(Argon2id, BadParametersAreErrors) {
    struct Case {
        const char* name;
        std::string_view salt;
        Argon2Params params;
        const char* message;  // empty: only that it fails
    };
    // Each case breaks one limit: a 7-byte salt, zero passes, 31 KiB where 4 lanes need 32, zero
    // lanes, 2^24 lanes, and a 3-byte tag.
    const std::vector<Case> cases = {
        {"short salt", "1234567", {1, 64, 1, 32}, "argon2id: Salt is too short"},
        {"zero passes", "somesalt", {0, 64, 1, 32}, "argon2id: Time cost is too small"},
        {"memory below 8 x lanes", "somesalt", {1, 31, 4, 32}, "argon2id: Memory cost is too small"},
        {"zero lanes", "somesalt", {1, 64, 0, 32}, "argon2id: Too few lanes"},
        {"too many lanes", "somesalt", {1, 64, 0x1000000, 32}, ""},
        {"short output", "somesalt", {1, 64, 1, 3}, "argon2id: Output is too short"},
    };
    for (const auto& c : cases) {
        auto out = argon2id(asBytes("password"), asBytes(c.salt), c.params);
        ASSERT_FALSE(out) << c.name;
        // An empty expected message means only the argon2id: prefix is checked; *c.message is its
        // first character.
        if (*c.message) {
            EXPECT_EQ(out.error().message, c.message) << c.name;
        } else {
            EXPECT_TRUE(out.error().message.starts_with("argon2id: ")) << c.name;
        }
    }
}

// ---------------------------------------------------------------- AES-256-GCM

struct GcmVector {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    // The ciphertext followed by the 16-byte tag, as hex. For the empty plaintext of case 13 this
    // is the tag alone.
    const char* ciphertextAndTag;
};

// The published GCM test cases 13 and 15 (McGrew and Viega; AES-256, 96-bit IV, no AAD).
const GcmVector kGcmVectors[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Aes256Gcm, PublishedVectors) {
    for (const auto& v : kGcmVectors) {
        const Bytes key = unhex(v.key), nonce = unhex(v.nonce);
        // Sealing returns the ciphertext with the tag appended, so its hex must equal the whole
        // expected string.
        auto sealed = aes256GcmSeal(key, nonce, unhex(v.plaintext));
        ASSERT_TRUE(sealed) << v.name << ": " << sealed.error().message;
        EXPECT_EQ(hexOf(*sealed), v.ciphertextAndTag) << v.name;

        // Opening the expected output must give back the plaintext, so both directions are checked
        // against one vector.
        auto opened = aes256GcmOpen(key, nonce, unhex(v.ciphertextAndTag));
        ASSERT_TRUE(opened) << v.name << ": " << opened.error().message;
        EXPECT_EQ(hexOf(*opened), v.plaintext) << v.name;
    }
}

TEST(Aes256Gcm, TamperingIsDetected) {
    // Case 15 is used because it has ciphertext as well as a tag, so both parts can be changed.
    const Bytes key = unhex(kGcmVectors[1].key), nonce = unhex(kGcmVectors[1].nonce);
    const Bytes good = unhex(kGcmVectors[1].ciphertextAndTag);
    const std::string authFailed = "aes-256-gcm: authentication failed";

    // The flipped bytes are the first ciphertext byte, the first tag byte and the last tag byte.
    // All must fail with the same message, which does not tell which part was changed.
    for (std::size_t at : {std::size_t{0}, good.size() - 16, good.size() - 1}) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        auto opened = aes256GcmOpen(key, nonce, bad);
        ASSERT_FALSE(opened) << "flipped byte " << at;
        EXPECT_EQ(opened.error().message, authFailed);
    }

    Bytes otherNonce = nonce;
    // Flipping the top bit of the last nonce byte must also fail authentication.
    otherNonce[11] ^= 0x80;
    auto wrongNonce = aes256GcmOpen(key, otherNonce, good);
    ASSERT_FALSE(wrongNonce);
    EXPECT_EQ(wrongNonce.error().message, authFailed);

    // 15 bytes is shorter than one tag, yet it reports an authentication failure and not a size
    // error.
    auto truncated = aes256GcmOpen(key, nonce, ByteView(good).first(15));
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().message, authFailed);
}

TEST(Aes256Gcm, SizeErrors) {
    const Bytes key(32, 1), nonce(12, 2), shortKey(16, 1), longNonce(16, 2);
    // The key size is checked on seal and the nonce size on open. Each message gives the size seen
    // and the size wanted.
    auto badKey = aes256GcmSeal(shortKey, nonce, asBytes("x"));
    ASSERT_FALSE(badKey);
    EXPECT_EQ(badKey.error().message, "aes-256-gcm: invalid key size 16 (want 32)");
    auto badNonce = aes256GcmOpen(key, longNonce, Bytes(32, 0));
    ASSERT_FALSE(badNonce);
    EXPECT_EQ(badNonce.error().message, "aes-256-gcm: invalid nonce size 16 (want 12)");
}

// ---------------------------------------------------------------- Ed25519

TEST(Ed25519, Rfc8032Vectors) {
    struct Case {
        const char* seed;
        const char* publicKey;
    };
    // RFC 8032 section 7.1, TEST 1 and TEST 2.
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
    };
    for (const auto& c : cases) {
        const Bytes seed = unhex(c.seed);
        // The size is checked first because the fixed-extent span below reads 32 bytes from
        // seed.data().
        ASSERT_EQ(seed.size(), 32u);
        auto pair = ed25519FromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32));
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(hexOf(pair->publicKey), c.publicKey);
        // The 64-byte private key is the 32-byte seed followed by the public key.
        EXPECT_EQ(hexOf(pair->privateKey), std::string(c.seed) + c.publicKey);
    }
}

}  // namespace
}  // namespace zuv41::crypto
