// Our PBKDF2-HMAC-SHA-256 against OpenSSL's PKCS5_PBKDF2_HMAC, the
// reference, and the published vectors, for every version of the SHA-256
// compression this processor can run.
#include <openssl/evp.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto/kdf_internal.hpp"
#include "crypto/text.hpp"

namespace zuv41::crypto {
namespace {

using internal::Sha256Version;

// Byte i is seed + 7·i truncated to 8 bits, so inputs are non-repeating and reproducible; e.g.
// seed 1 gives 1, 8, 15, …, and at i = 37 it wraps to (1 + 259) mod 256 = 4.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Hex-encodes OpenSSL's output so it compares directly with derive(); PKCS5_PBKDF2_HMAC returns 1
// on success, checked without stopping the test.
std::string reference(const Bytes& password, const Bytes& salt, std::uint32_t iterations, std::size_t length) {
    Bytes out(length);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                static_cast<int>(length), out.data()),
              1);
    return hexEncode(out);
}

// Parameterized by SHA-256 compression version, so each TEST_P below runs once per version
// instantiated at the bottom.
class Pbkdf2Exactness : public ::testing::TestWithParam<Sha256Version> {
protected:
    // On an error it records the message as a failure and returns an empty string, so the caller's
    // comparison fails too instead of dereferencing an error.
    std::string derive(const Bytes& password, const Bytes& salt, std::uint32_t iterations, std::size_t length) {
        auto out = internal::pbkdf2HmacSha256With(GetParam(), password, salt, iterations, length);
        EXPECT_TRUE(out) << out.error().message;
        return out ? hexEncode(*out) : "";
    }
};

// Passwords around the block size (a key longer than a block is hashed
// first), salts that end the first block at every kind of boundary, and
// outputs of partial, whole and several blocks (at 4096 iterations, one
// length that spans two blocks, the second partial).
TEST_P(Pbkdf2Exactness, MatchesOpenSslOverTheTable) {
    // 7 passwords × 9 salts × 3 iteration counts × 6 lengths, pruned below to 756 cases at 1–2
    // iterations plus 63 at 4096, so 819 comparisons per version.
    for (std::size_t passwordLen : {0, 1, 32, 63, 64, 65, 300}) {
        // The inner HMAC hash sees salt plus a 4-byte block index after the 64-byte key block:
        // salt 51 gives 55 bytes, the most that fits with SHA-256 padding in one block, while 52
        // gives 56 and spills into another.
        for (std::size_t saltLen : {0, 8, 51, 52, 55, 56, 64, 119, 200}) {
            for (std::uint32_t iterations : {1u, 2u, 4096u}) {
                for (std::size_t length : {1, 20, 32, 33, 64, 100}) {
                    // Keeps the slow 4096-iteration runs to length 33, which is one whole 32-byte
                    // block plus a 1-byte second block.
                    if (iterations > 2 && length != 33) continue;
                    const Bytes password = pattern(passwordLen, 1);
                    const Bytes salt = pattern(saltLen, 2);
                    // ASSERT stops at the first mismatch, and the streamed message names the exact
                    // combination that failed.
                    ASSERT_EQ(derive(password, salt, iterations, length), reference(password, salt, iterations, length))
                        << passwordLen << "-byte password, " << saltLen << "-byte salt, " << iterations
                        << " iterations, " << length << " bytes";
                }
            }
        }
    }
}

TEST_P(Pbkdf2Exactness, ProofIterationCountMatchesOpenSsl) {
    const Bytes password = pattern(40, 3);
    const Bytes salt = pattern(24, 4);
    // One 32-byte block at 600000 iterations checks that the iteration loop stays exact over a
    // long run, not only over the table's short ones.
    EXPECT_EQ(derive(password, salt, 600000, 32), reference(password, salt, 600000, 32));
}

TEST_P(Pbkdf2Exactness, PublishedVectors) {
    struct Vector {
        std::string password;
        std::string salt;
        std::uint32_t iterations;
        std::size_t length;
        const char* expected;
    };
    // RFC 6070's inputs with SHA-256 (as published for it), and RFC 7914
    // section 11.
    const Vector vectors[] = {
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    // Bytes are built from the string iterators, so the NUL bytes inside the 9-byte password and
    // 5-byte salt are kept.
    for (const Vector& v : vectors) {
        EXPECT_EQ(derive(Bytes(v.password.begin(), v.password.end()), Bytes(v.salt.begin(), v.salt.end()), v.iterations,
                         v.length),
                  v.expected)
            << v.password << " / " << v.iterations;
    }
}

// Test names come from versionName, so a failure names the compression version that produced it.
INSTANTIATE_TEST_SUITE_P(Versions, Pbkdf2Exactness,
                         ::testing::ValuesIn(internal::sha256Versions().begin(), internal::sha256Versions().end()),
                         [](const auto& info) { return std::string(internal::versionName(info.param)); });

}  // namespace
}  // namespace zuv41::crypto
