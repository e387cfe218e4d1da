/*
 * Checks the three ways identities are derived against fixed expected names and fingerprints: from
 * a nine-word base mnemonic, from a secret (user, device, server and YORV forms), and from a
 * 32-byte registration proof. It also checks the JSON form of Identity and YORVIdentity. Indexes 1
 * to 999 yield user identities with first and last names and a short fingerprint, while 1000 and
 * above yield dotted device names ending in .yorv. Tests that change the process-wide generation
 * mode hold a ModeGuard, so later tests see the old setting again. Several tests also require
 * every picked word to lie among the first 256 list entries.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/identity.hpp"
#include "core/settings.hpp"
#include "crypto/hash.hpp"
#include "crypto/text.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"
#include "tests/core/test_support.hpp"

namespace zuv41::core {
namespace {

using testing_support::must;
using testing_support::splitWords;

// Non-ASCII letters are written as escapes, so the secret's bytes do not depend on how the source
// file is saved.
const std::string kSecret = "Cr\u00e8me br\u00fbl\u00e9e 2024";
// Exactly nine words, the only count DeriveIdentityFromMnemonic accepts, as NeedsExactlyNineWords
// shows.
const std::vector<std::string> kBaseWords = splitWords("crack between notable huge fiction today task air time");

// 64 hex digits decode to 32 bytes; the result is dereferenced without a check, so the literal
// must stay valid hex.
crypto::Bytes baseProof() {
    return *crypto::hexDecode("33208b207bf03da94e2f675e8bca6b10f78151537e367a29baae15b9428c4503");
}

// Linear search returning the first matching index, so a word listed twice reports its earlier
// position.
std::size_t positionIn(const std::vector<std::string>& list, const std::string& word) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == word) return i;
    }
    // A miss records a non-fatal failure and returns list.size(), which the callers' below-256
    // checks also reject for any list longer than 256.
    ADD_FAILURE() << "not in the list: " << word;
    return list.size();
}

// Every word of a '-'/'.'-separated name must sit in the first 256 entries.
void expectFirst256(const std::string& joined) {
    std::string text = joined;
    // Drops the five-character .yorv suffix and turns dots into dashes, so a device name like
    // a-b.c-d.yorv becomes the four words a-b-c-d.
    if (text.ends_with(".yorv")) text.resize(text.size() - 5);
    for (char& c : text) {
        if (c == '.') c = '-';
    }
    for (const auto& word : splitWords(text, '-')) {
        // Device-name words are looked up in the fingerprint list too, so a word from any other
        // list fails here through positionIn.
        EXPECT_LT(positionIn(wordlists::FingerprintWords(), word), 256u) << word << " in " << joined;
    }
}

// Restores the generation mode after a test that changes it.
class ModeGuard {
public:
    // Saves the mode on construction; because the destructor restores it, the setting comes back
    // even when an ASSERT ends the test early.
    ModeGuard() : saved_(settings().generationMode) {}
    ~ModeGuard() { settings().generationMode = saved_; }

private:
    std::string saved_;
};

// ---- From a base mnemonic --------------------------------------------------

TEST(DeriveIdentityFromMnemonic, UserMatchesKnownValues) {
    ModeGuard guard;
    // Pinned so that id.Mode has a fixed expected value whatever earlier tests or defaults left
    // behind.
    settings().generationMode = "zuv41";
    const auto id = must(DeriveIdentityFromMnemonic(kBaseWords, 1));
    // Expected list positions for this mnemonic at index 1.
    const auto& first = wordlists::FirstNames()[7313];
    const auto& last = wordlists::LastNames()[2835];
    EXPECT_EQ(id.FirstName, first);
    EXPECT_EQ(id.LastName, last);
    EXPECT_EQ(id.FullName, first + "." + last);
    // The identity string has the names in lower case; the name fields keep
    // the listed spelling.
    std::string lowerFirst = first, lowerLast = last;
    for (auto& c : lowerFirst) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lowerLast) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // User form: lower-cased first.last, a colon, the two-word short fingerprint, then .yorv.
    EXPECT_EQ(id.UserIdentity, lowerFirst + "." + lowerLast + ":drip-artist.yorv");
    // Shows the listed spelling is not already lower case; otherwise the lower-case comparison
    // above would prove nothing.
    EXPECT_NE(id.FirstName, lowerFirst);
    EXPECT_EQ(id.Fingerprint, "drip-artist");
    // FullFP starts with the two short-fingerprint words and adds three more.
    EXPECT_EQ(id.FullFP, "drip-artist-level-play-purpose");
    EXPECT_EQ(id.IdentityIndex, 1);
    EXPECT_EQ(id.Mode, "zuv41");
    EXPECT_GT(id.CreatedAt, 1700000000);
}

TEST(DeriveIdentityFromMnemonic, DeviceFromIndex1000) {
    const auto id = must(DeriveIdentityFromMnemonic(kBaseWords, 1000));
    // At index 1000 the identity switches to the device form: no colon, two dash-joined pairs, and
    // a four-word short fingerprint.
    EXPECT_EQ(id.UserIdentity, "client-give.daring-modify.yorv");
    EXPECT_EQ(id.FirstName, "client-give");
    EXPECT_EQ(id.LastName, "daring-modify");
    EXPECT_EQ(id.FullName, "client-give.daring-modify");
    EXPECT_EQ(id.Fingerprint, "image-phone-soup-lunar");
    EXPECT_EQ(id.FullFP, "image-phone-soup-lunar-pen-isolate");
    EXPECT_EQ(id.IdentityIndex, 1000);

    // 999 is still a user.
    const auto user = must(DeriveIdentityFromMnemonic(kBaseWords, 999));
    // The colon marks the user form, so 999 is the last user index.
    EXPECT_NE(user.UserIdentity.find(':'), std::string::npos);
}

TEST(DeriveIdentityFromMnemonic, IndexAndExactWordsSeparate) {
    const auto one = must(DeriveIdentityFromMnemonic(kBaseWords, 1));
    const auto two = must(DeriveIdentityFromMnemonic(kBaseWords, 2));
    EXPECT_NE(one.UserIdentity, two.UserIdentity);
    EXPECT_NE(one.FullFP, two.FullFP);

    auto capitalised = kBaseWords;
    // Changing the case of one letter changes the identity, so the words are used exactly as
    // given, not lower-cased first.
    capitalised[0][0] = 'C';
    EXPECT_NE(must(DeriveIdentityFromMnemonic(capitalised, 1)).UserIdentity, one.UserIdentity);
}

TEST(DeriveIdentityFromMnemonic, ModeFollowsTheRunSetting) {
    ModeGuard guard;
    settings().generationMode = "bip39";
    EXPECT_EQ(must(DeriveIdentityFromMnemonic(kBaseWords, 1)).Mode, "bip39");
    // An empty setting is recorded as zuv41.
    settings().generationMode = "";
    EXPECT_EQ(must(DeriveIdentityFromMnemonic(kBaseWords, 1)).Mode, "zuv41");
}

TEST(DeriveIdentityFromMnemonic, NeedsExactlyNineWords) {
    // Zero, one below and one above nine all give the same message.
    for (std::size_t n : {0u, 8u, 10u}) {
        std::vector<std::string> words(n, "abandon");
        auto result = DeriveIdentityFromMnemonic(words, 1);
        ASSERT_FALSE(result) << n;
        EXPECT_EQ(result.error().message, "identity mnemonic must be exactly 9 words");
    }
}

// ---- From the secret -------------------------------------------------------

// Each identity costs two 64 MiB Argon2id runs and every test may run in
// its own process, so the tests compare against known values (computed
// independently with Python and libargon2) instead of deriving both sides.
// User 1, version 1: FirstNames[165], LastNames[70], "attitude-above".
constexpr std::size_t kUser1First = 165;
constexpr std::size_t kUser1Last = 70;
const std::string kUser1Fingerprint = "attitude-above";
// Device 1000 values from kSecret, shared with the server test because a server on device 1000
// carries the same name and fingerprint.
const std::string kDevice1000Name = "arctic-breeze.awesome-adapt.yorv";
const std::string kDevice1000Fingerprint = "ahead-anger-alter-brush";

TEST(SecretFamily, UserMatchesKnownValues) {
    // After the secret come an empty string, index 1 and version 1, matching id.Index and
    // id.Version below.
    const auto id = must(DeriveUserIdentity(kSecret, "", 1, 1));
    const auto& first = wordlists::FirstNames()[kUser1First];
    const auto& last = wordlists::LastNames()[kUser1Last];
    EXPECT_EQ(id.Type, "user");
    EXPECT_EQ(id.Index, 1);
    EXPECT_EQ(id.Version, 1);
    EXPECT_EQ(id.FirstName, first);
    EXPECT_EQ(id.LastName, last);
    EXPECT_EQ(id.Fingerprint, kUser1Fingerprint);
    // Names as listed, not lower-cased.
    EXPECT_EQ(id.UserIdentity, first + "." + last + ":attitude-above.yorv");
    // A user identity leaves the device fields at zero and empty.
    EXPECT_EQ(id.DeviceID, 0);
    EXPECT_TRUE(id.DeviceName.empty());
    EXPECT_GT(id.CreatedAt, 1700000000);
}

TEST(SecretFamily, DeviceMatchesKnownValues) {
    const auto id = must(DeriveDeviceIdentity(kSecret, "", 1000, 1));
    EXPECT_EQ(id.Type, "device");
    EXPECT_EQ(id.Index, 1000);
    EXPECT_EQ(id.DeviceID, 1000);
    EXPECT_EQ(id.DeviceName, kDevice1000Name);
    EXPECT_EQ(id.Fingerprint, kDevice1000Fingerprint);
    // A device identity leaves the user name fields empty, the mirror of the user case.
    EXPECT_TRUE(id.FirstName.empty());
    EXPECT_TRUE(id.UserIdentity.empty());

    // ordered_json keeps insertion order, so this key list shows the exact order the conversion
    // writes; the name and user_identity keys are left out.
    const nlohmann::ordered_json j = id;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "index", "device_id", "device_name", "fingerprint", "version",
                                              "created_at"}));
}

TEST(SecretFamily, VersionSeparatesAndOnlyTheFirst256EntriesAppear) {
    const auto v2 = must(DeriveUserIdentity(kSecret, "", 1, 2));
    EXPECT_EQ(v2.Version, 2);
    // The version alone changes both the fingerprint and the name pair.
    EXPECT_NE(v2.Fingerprint, kUser1Fingerprint);
    EXPECT_NE(v2.FirstName + "." + v2.LastName,
              wordlists::FirstNames()[kUser1First] + "." + wordlists::LastNames()[kUser1Last]);

    // Words are picked by single bytes. With the known values above this
    // makes eleven words, each of which would lie beyond position 255 with
    // probability 7/8 if more than a byte were used.
    EXPECT_LT(positionIn(wordlists::FirstNames(), v2.FirstName), 256u);
    EXPECT_LT(positionIn(wordlists::LastNames(), v2.LastName), 256u);
    // Words from both versions and from device 1000 are checked, not only the newly derived ones.
    expectFirst256(v2.Fingerprint);
    expectFirst256(kUser1Fingerprint);
    expectFirst256(kDevice1000Name);
    expectFirst256(kDevice1000Fingerprint);
}

TEST(SecretFamily, ServerTakesTheDeviceNameAndFingerprint) {
    // Same secret and device 1000 as DeviceMatchesKnownValues, plus a server ID.
    const auto server = must(DeriveServerIdentity(kSecret, "", "srv-1", 1000, 1));
    EXPECT_EQ(server.Type, "server");
    EXPECT_EQ(server.Index, 1000);
    EXPECT_EQ(server.DeviceID, 1000);
    EXPECT_EQ(server.ServerID, "srv-1");
    EXPECT_EQ(server.DeviceName, kDevice1000Name);
    EXPECT_EQ(server.Fingerprint, kDevice1000Fingerprint);
}

TEST(SecretFamily, YorvIdentityMirrorsTheUser) {
    ModeGuard guard;
    settings().generationMode = "zuv41";
    // Takes only an index; its values equal the version-1 user values above.
    const auto yorv = must(DeriveYORVIdentity(kSecret, "", 1));
    const auto& first = wordlists::FirstNames()[kUser1First];
    const auto& last = wordlists::LastNames()[kUser1Last];
    EXPECT_EQ(yorv.IdentityIndex, 1);
    EXPECT_EQ(yorv.FirstName, first);
    EXPECT_EQ(yorv.LastName, last);
    EXPECT_EQ(yorv.FullName, first + "." + last);
    EXPECT_EQ(yorv.UserIdentity, first + "." + last + ":attitude-above.yorv");
    EXPECT_EQ(yorv.Fingerprint, kUser1Fingerprint);
    // Here FullFP equals the short fingerprint, unlike the mnemonic form, where it has five words.
    EXPECT_EQ(yorv.FullFP, kUser1Fingerprint);
    EXPECT_EQ(yorv.Mode, "zuv41");
}

TEST(SecretFamily, RefusesBadArgumentsInOrder) {
    struct Case {
        Result<Identity> result;
        std::string message;
    };
    // Each result is computed when the array is built. The messages show that the index or device
    // range is checked first, then the secret, and the server ID only last.
    const Case cases[] = {
        {DeriveUserIdentity(kSecret, "", 0, 1), "invalid user index: 0 (must be 1-999)"},
        {DeriveUserIdentity(kSecret, "", 1000, 1), "invalid user index: 1000 (must be 1-999)"},
        {DeriveUserIdentity("1234567", "", 0, 1), "invalid user index: 0 (must be 1-999)"},
        {DeriveUserIdentity("12345678", "", 5, 1),
         "secret cannot be numbers only - please include letters or symbols"},
        {DeriveDeviceIdentity(kSecret, "", 999, 1), "invalid device ID: 999 (must be 1000-9999999)"},
        {DeriveDeviceIdentity(kSecret, "", 10000000, 1), "invalid device ID: 10000000 (must be 1000-9999999)"},
        {DeriveDeviceIdentity("short", "", 1000, 1), "secret must be at least 8 characters"},
        {DeriveServerIdentity(kSecret, "", "", 999, 1), "invalid device ID: 999 (must be 1000-9999999)"},
        // The secret is validated before the server ID is looked at.
        {DeriveServerIdentity("short", "", "", 1000, 1), "secret must be at least 8 characters"},
        {DeriveServerIdentity(kSecret, "", "", 1000, 1), "server ID cannot be empty"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message, c.message);
    }
    // DeriveYORVIdentity applies the same 1-999 user-index rule.
    auto yorv = DeriveYORVIdentity(kSecret, "", 0);
    ASSERT_FALSE(yorv);
    EXPECT_EQ(yorv.error().message, "invalid user index: 0 (must be 1-999)");
}

// ---- From a registration proof ---------------------------------------------

TEST(ProofFamily, MatchesKnownValues) {
    const auto proof = baseProof();
    // From the same proof, user 1 and device 1000 give fixed list positions and words.
    const auto [first, last] = DeriveUserNameFromProof(proof, 1);
    EXPECT_EQ(first, wordlists::FirstNames()[187]);
    EXPECT_EQ(last, wordlists::LastNames()[172]);
    EXPECT_EQ(DeriveUserFingerprintFromProof(proof, 1), "cabbage-better");
    EXPECT_EQ(DeriveDeviceNameFromProof(proof, 1000), "ask-adult.beauty-behind.yorv");
    EXPECT_EQ(DeriveDeviceFingerprintFromProof(proof, 1000), "abuse-aisle-balcony-aerobic");
}

TEST(ProofFamily, PicksOnlyFromTheFirst256Entries) {
    // The fixed seed gives the same 64 proofs on every run, so a failure can be reproduced.
    std::mt19937 random(41);
    crypto::Bytes proof(32);
    for (int round = 0; round < 64; ++round) {
        // Each byte keeps the low 8 bits of a 32-bit draw.
        for (auto& b : proof) b = static_cast<std::uint8_t>(random());
        // Users 1 to 64 and devices 1000 to 1063 as the round advances.
        const auto [first, last] = DeriveUserNameFromProof(proof, round + 1);
        EXPECT_LT(positionIn(wordlists::FirstNames(), first), 256u);
        EXPECT_LT(positionIn(wordlists::LastNames(), last), 256u);
        expectFirst256(DeriveUserFingerprintFromProof(proof, round + 1));
        expectFirst256(DeriveDeviceNameFromProof(proof, 1000 + round));
        expectFirst256(DeriveDeviceFingerprintFromProof(proof, 1000 + round));
    }
}

TEST(ProofFamily, IndexAndDeviceSeparate) {
    const auto proof = baseProof();
    EXPECT_NE(DeriveDeviceFingerprintFromProof(proof, 1000), DeriveDeviceFingerprintFromProof(proof, 1001));
    EXPECT_NE(DeriveDeviceNameFromProof(proof, 1000), DeriveDeviceNameFromProof(proof, 1001));
    // The pair comparison fails if the first name or the last name differs.
    EXPECT_NE(DeriveUserNameFromProof(proof, 1), DeriveUserNameFromProof(proof, 2));
}

TEST(GetIdentityFingerprintHash, IsTheFirstHalfOfSha3_256) {
    // Thirty-two hex characters are 16 bytes, half of the 32-byte SHA3-256 digest.
    EXPECT_EQ(GetIdentityFingerprintHash("attitude-above"), "1187b1348e90e5819e6402c21f85199c");
    const auto empty = GetIdentityFingerprintHash("");
    // Even an empty input gives a full-length lower-case hex string.
    EXPECT_EQ(empty.size(), 32u);
    EXPECT_EQ(empty.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- JSON ------------------------------------------------------------------

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
    // With ordered_json, iteration follows the order the conversion wrote the keys, which the
    // tests compare exactly.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(IdentityJson, UserLeavesOutDeviceAndServerFields) {
    // Only user fields are set, to show that device and server keys are omitted from the output.
    Identity user;
    user.Type = "user";
    user.Index = 3;
    user.Fingerprint = "a-b";
    user.Version = 1;
    user.FirstName = "First";
    user.LastName = "Last";
    user.UserIdentity = "First.Last:a-b.yorv";
    user.CreatedAt = 1700000000;
    const nlohmann::ordered_json j = user;
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"type", "index", "fingerprint", "version", "first_name",
                                                   "last_name", "user_identity", "created_at"}));
    // The whole dump also fixes the value types: numbers unquoted, strings quoted.
    EXPECT_EQ(j.dump(),
              R"({"type":"user","index":3,"fingerprint":"a-b","version":1,"first_name":"First","last_name":"Last",)"
              R"("user_identity":"First.Last:a-b.yorv","created_at":1700000000})");
}

TEST(IdentityJson, ServerKeysAreBase64AndRoundTrip) {
    Identity server;
    server.Type = "server";
    // The chained assignment sets both Index and DeviceID to 1234.
    server.Index = server.DeviceID = 1234;
    server.DeviceName = "a-b.c-d.yorv";
    server.Fingerprint = "a-b-c-d";
    server.Version = 1;
    server.ServerID = "0123abcd";
    // Three bytes encode to four Base64 characters with no padding; the single byte below needs
    // two padding signs, hence +w==.
    server.DilithiumPublicKey = {0x00, 0xFF, 0x10};
    server.Ed25519PublicKey = {0xFB};
    server.CreatedAt = 42;
    const nlohmann::ordered_json j = server;
    EXPECT_EQ(j.at("dilithium_public"), "AP8Q");
    EXPECT_EQ(j.at("ed25519_public"), "+w==");
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"type", "index", "device_id", "device_name", "fingerprint",
                                                   "version", "server_id", "dilithium_public", "ed25519_public",
                                                   "created_at"}));
    // Reading back from the ordered object and from reparsed plain text must both give an equal
    // Identity, including the decoded key bytes.
    EXPECT_EQ(j.get<Identity>(), server);
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<Identity>(), server);
}

TEST(IdentityJson, ReadsMembersWithoutRegardToCaseAndIgnoresNullAndUnknown) {
    // Upper- and mixed-case keys, a null member and an unknown array member together.
    const auto j = nlohmann::json::parse(
        R"({"TYPE":"user","Index":7,"fingerprint":null,"extra":[1,2],"Created_At":5,"version":2})");
    const auto id = j.get<Identity>();
    EXPECT_EQ(id.Type, "user");
    EXPECT_EQ(id.Index, 7);
    // The null leaves the field at its default, here empty.
    EXPECT_EQ(id.Fingerprint, "");
    EXPECT_EQ(id.CreatedAt, 5);
    EXPECT_EQ(id.Version, 2);

    // Wrong types still throw: a quoted number or a fraction for an integer field, and non-Base64
    // text for a key field.
    EXPECT_THROW(nlohmann::json::parse(R"({"index":"7"})").get<Identity>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"index":1.5})").get<Identity>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"ed25519_public":"not base64!"})").get<Identity>(),
                 nlohmann::json::exception);
}

TEST(IdentityJson, YorvIdentityHasEveryKeyInOrder) {
    // A default YORVIdentity still writes all nine keys, unlike Identity, whose key set depends on
    // the record.
    const YORVIdentity empty;
    const nlohmann::ordered_json j = empty;
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"identity_index", "first_name", "last_name", "full_name",
                                                   "user_identity", "fingerprint", "full_fp", "mode",
                                                   "created_at"}));
    const auto id = must(DeriveIdentityFromMnemonic(kBaseWords, 1));
    const nlohmann::ordered_json full = id;
    // Compares the read-back value with the original, so every written field must also be read.
    EXPECT_EQ(full.get<YORVIdentity>(), id);
}

}  // namespace
}  // namespace zuv41::core
