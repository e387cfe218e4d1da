/*
 * Derives word-based identities in three families. The first works from a nine-word base mnemonic
 * hashed with SHA3-512. The second works from the secret and passphrase through Argon2id (one
 * pass, 64 MiB) and then SHA3-512. The third works from a registration proof through
 * HKDF-SHA3-256. The second and third families share the tag builders, which join a prefix, a
 * zero-padded index or device ID and a version, so each derived value has its own salt. Words are
 * chosen by hash bytes taken modulo the list size. The file also converts Identity and
 * YORVIdentity to and from both nlohmann JSON flavours.
 */
#include "core/identity.hpp"

#include <array>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/json_fields.hpp"
#include "core/secret.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"

namespace zuv41::core {

namespace {

// Secret family: one pass over 64 MiB with 4 lanes, 64-byte key.
constexpr crypto::Argon2Params kSecretFamilyArgon{1, 65536, 4, 64};

// Each proof-derived value has its own HKDF info label, which keeps the four outputs from a single
// proof independent.
constexpr std::string_view kUserNameInfo = "zuv41-user-name";
constexpr std::string_view kUserFingerprintInfo = "zuv41-user-fingerprint";
constexpr std::string_view kDeviceNameInfo = "zuv41-device-name";
constexpr std::string_view kDeviceFingerprintInfo = "zuv41-device-fingerprint";
// Proof tags always use version 1.
constexpr std::int64_t kProofTagVersion = 1;

std::int64_t nowSeconds() {
    // Whole seconds since the Unix epoch, read from the system clock.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint16_t be16(const crypto::ByteArray<64>& h, std::size_t k) {
    // Reads bytes 2k and 2k+1 big-endian. Bytes 0x12 0x34 give 4660. The largest k used, 9, reads
    // bytes 18 and 19.
    return static_cast<std::uint16_t>((h[2 * k] << 8) | h[2 * k + 1]);
}

Status requireList(const std::vector<std::string>& list) {
    // This only tests for an empty list.
    if (list.empty()) return fail("wordlist not loaded");
    return {};
}

Status checkUserIndex(std::int64_t index) {
    // Both bounds are inclusive.
    if (index < kMinUserIndex || index > kMaxUserIndex) {
        return fail("invalid user index: {} (must be {}-{})", index, kMinUserIndex, kMaxUserIndex);
    }
    return {};
}

Status checkDeviceID(std::int64_t deviceID) {
    // Both bounds are inclusive.
    if (deviceID < kMinDeviceID || deviceID > kMaxDeviceID) {
        return fail("invalid device ID: {} (must be {}-{})", deviceID, kMinDeviceID, kMaxDeviceID);
    }
    return {};
}

// Four fingerprint words picked by the first four bytes of h.
template <class Bytes4>
std::array<std::string, 4> fourWords(const std::vector<std::string>& list, const Bytes4& h) {
    // Each word is chosen by one byte modulo the list size. With a 100-word list, a byte of 200
    // picks list[0].
    return {list[h[0] % list.size()], list[h[1] % list.size()], list[h[2] % list.size()],
            list[h[3] % list.size()]};
}

// Secret-family words: the hash of tag, then the given picker.
Result<std::array<std::string, 4>> secretFourWords(std::string_view secret, std::string_view passphrase,
                                                   const std::string& tag) {
    const auto& list = wordlists::FingerprintWords();
    if (auto ok = requireList(list); !ok) return std::unexpected(ok.error());
    // The same tag serves as the Argon2id salt and as the extra SHA3-512 input. The hash is wiped
    // once the four words are copied out.
    auto h = secretHashWords(secret, passphrase, tag, tag);
    if (!h) return std::unexpected(h.error());
    auto words = fourWords(list, *h);
    crypto::wipe(*h);
    return words;
}

// Proof family: 32 bytes of HKDF-SHA3-256(proof, salt = tag, info = label).
std::optional<crypto::SecureBytes> proofBytes(crypto::ByteView proof, const std::string& tag,
                                              std::string_view label) {
    // A failed HKDF comes back as nullopt, and each proof function turns that into a fixed
    // placeholder string.
    auto okm = crypto::hkdfSha3_256(proof, crypto::asBytes(tag), crypto::asBytes(label), 32);
    if (!okm) return std::nullopt;
    return std::move(*okm);
}

template <class Json>
void identityToJson(Json& j, const Identity& id) {
    // type, index, fingerprint, version and created_at are always written. The other fields are
    // written only when they are non-empty or non-zero.
    j = Json::object();
    j["type"] = id.Type;
    j["index"] = id.Index;
    if (id.DeviceID != 0) j["device_id"] = id.DeviceID;
    if (!id.DeviceName.empty()) j["device_name"] = id.DeviceName;
    j["fingerprint"] = id.Fingerprint;
    j["version"] = id.Version;
    if (!id.FirstName.empty()) j["first_name"] = id.FirstName;
    if (!id.LastName.empty()) j["last_name"] = id.LastName;
    if (!id.UserIdentity.empty()) j["user_identity"] = id.UserIdentity;
    if (!id.ServerID.empty()) j["server_id"] = id.ServerID;
    // Public keys are stored in JSON as base64 text.
    if (!id.DilithiumPublicKey.empty()) j["dilithium_public"] = crypto::base64Encode(id.DilithiumPublicKey);
    if (!id.Ed25519PublicKey.empty()) j["ed25519_public"] = crypto::base64Encode(id.Ed25519PublicKey);
    j["created_at"] = id.CreatedAt;
}

template <class Json>
void identityFromJson(const Json& j, Identity& id) {
    using json_fields::read;
    // Reads the same key names that identityToJson writes, so a stored identity maps back field
    // for field.
    read(j, "type", id.Type);
    read(j, "index", id.Index);
    read(j, "device_id", id.DeviceID);
    read(j, "device_name", id.DeviceName);
    read(j, "fingerprint", id.Fingerprint);
    read(j, "version", id.Version);
    read(j, "first_name", id.FirstName);
    read(j, "last_name", id.LastName);
    read(j, "user_identity", id.UserIdentity);
    read(j, "server_id", id.ServerID);
    read(j, "dilithium_public", id.DilithiumPublicKey);
    read(j, "ed25519_public", id.Ed25519PublicKey);
    read(j, "created_at", id.CreatedAt);
}

template <class Json>
void yorvToJson(Json& j, const YORVIdentity& id) {
    // Unlike Identity, every YORVIdentity field is always written.
    j = Json::object();
    j["identity_index"] = id.IdentityIndex;
    j["first_name"] = id.FirstName;
    j["last_name"] = id.LastName;
    j["full_name"] = id.FullName;
    j["user_identity"] = id.UserIdentity;
    j["fingerprint"] = id.Fingerprint;
    j["full_fp"] = id.FullFP;
    j["mode"] = id.Mode;
    j["created_at"] = id.CreatedAt;
}

template <class Json>
void yorvFromJson(const Json& j, YORVIdentity& id) {
    using json_fields::read;
    read(j, "identity_index", id.IdentityIndex);
    read(j, "first_name", id.FirstName);
    read(j, "last_name", id.LastName);
    read(j, "full_name", id.FullName);
    read(j, "user_identity", id.UserIdentity);
    read(j, "fingerprint", id.Fingerprint);
    read(j, "full_fp", id.FullFP);
    read(j, "mode", id.Mode);
    read(j, "created_at", id.CreatedAt);
}

}  // namespace

// Each JSON flavour gets its own overload so nlohmann's lookup finds a converter for plain and for
// ordered JSON alike.
void to_json(nlohmann::json& j, const Identity& identity) { identityToJson(j, identity); }
void to_json(nlohmann::ordered_json& j, const Identity& identity) { identityToJson(j, identity); }
void from_json(const nlohmann::json& j, Identity& identity) { identityFromJson(j, identity); }
void from_json(const nlohmann::ordered_json& j, Identity& identity) { identityFromJson(j, identity); }
void to_json(nlohmann::json& j, const YORVIdentity& identity) { yorvToJson(j, identity); }
void to_json(nlohmann::ordered_json& j, const YORVIdentity& identity) { yorvToJson(j, identity); }
void from_json(const nlohmann::json& j, YORVIdentity& identity) { yorvFromJson(j, identity); }
void from_json(const nlohmann::ordered_json& j, YORVIdentity& identity) { yorvFromJson(j, identity); }

std::string userNameTag(std::int64_t index, std::int64_t version) {
    // User indexes are padded to three digits and device IDs to seven. Index 5 at version 1 gives
    // prefix + "005-1", and device 42 at version 2 gives prefix + "0000042-2".
    return fmt::format("{}{:03}-{}", kUserNameTagPrefix, index, version);
}
std::string userFingerprintTag(std::int64_t index, std::int64_t version) {
    return fmt::format("{}{:03}-{}", kUserFingerprintTagPrefix, index, version);
}
std::string deviceNameTag(std::int64_t deviceID, std::int64_t version) {
    return fmt::format("{}{:07}-{}", kDeviceNameTagPrefix, deviceID, version);
}
std::string deviceFingerprintTag(std::int64_t deviceID, std::int64_t version) {
    return fmt::format("{}{:07}-{}", kDeviceFingerprintTagPrefix, deviceID, version);
}

// ---- Family 1: from a base mnemonic -------------------------------------

Result<YORVIdentity> DeriveIdentityFromMnemonic(std::span<const std::string> words, std::int64_t index) {
    // Requires exactly nine words. They are joined with single spaces and followed by "|index", so
    // words a through i with index 3 hash the text "a b c d e f g h i|3".
    if (words.size() != 9) return fail("identity mnemonic must be exactly 9 words");
    const auto& first = wordlists::FirstNames();
    const auto& last = wordlists::LastNames();
    const auto& fp = wordlists::FingerprintWords();
    if (first.empty() || last.empty() || fp.empty()) return fail("wordlist not loaded");

    std::string text;
    {
        const std::string suffix = fmt::format("|{}", index);
        // words.size() allows one separator per word, one more than needed, so the joined text is
        // built without reallocating before it is wiped.
        std::size_t size = suffix.size() + words.size();
        for (const auto& w : words) size += w.size();
        text.reserve(size);
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) text.push_back(' ');
            text.append(words[i]);
        }
        text.append(suffix);
    }
    auto h = crypto::sha3_512(crypto::asBytes(text));
    crypto::wipe(text);
    // Ten big-endian 16-bit values come from the first 20 bytes of the 64-byte hash; the hash is
    // wiped once they are taken.
    std::array<std::uint16_t, 10> u{};
    for (std::size_t k = 0; k < u.size(); ++k) u[k] = be16(h, k);
    crypto::wipe(h);

    auto fpWord = [&](std::size_t k) -> const std::string& { return fp[u[k] % fp.size()]; };

    YORVIdentity id;
    // Indexes below kMinDeviceID take real first and last names, plus a fingerprint from u[2] and
    // u[3]. Other indexes build every part from fingerprint words, with the fingerprint from u[4]
    // to u[7] and FullFP running on to u[9].
    if (index < kMinDeviceID) {
        const std::string& firstName = first[u[0] % first.size()];
        const std::string& lastName = last[u[1] % last.size()];
        id.FirstName = firstName;
        id.LastName = lastName;
        id.FullName = firstName + "." + lastName;
        // Only UserIdentity lowercases the names; FirstName, LastName and FullName keep the
        // wordlist's case.
        id.UserIdentity = fmt::format("{}.{}:{}-{}{}", toLowerText(firstName), toLowerText(lastName), fpWord(2),
                                      fpWord(3), kIdentitySuffix);
        id.Fingerprint = fmt::format("{}-{}", fpWord(2), fpWord(3));
        id.FullFP = fmt::format("{}-{}-{}-{}-{}", fpWord(2), fpWord(3), fpWord(4), fpWord(5), fpWord(6));
    } else {
        id.UserIdentity = fmt::format("{}-{}.{}-{}{}", fpWord(0), fpWord(1), fpWord(2), fpWord(3), kIdentitySuffix);
        id.FirstName = fmt::format("{}-{}", fpWord(0), fpWord(1));
        id.LastName = fmt::format("{}-{}", fpWord(2), fpWord(3));
        id.FullName = id.FirstName + "." + id.LastName;
        id.Fingerprint = fmt::format("{}-{}-{}-{}", fpWord(4), fpWord(5), fpWord(6), fpWord(7));
        id.FullFP = fmt::format("{}-{}-{}-{}-{}-{}", fpWord(4), fpWord(5), fpWord(6), fpWord(7), fpWord(8),
                                fpWord(9));
    }
    id.IdentityIndex = index;
    // An empty generation mode setting falls back to zuv41.
    id.Mode = settings().generationMode.empty() ? Mode(ModeZUV41) : settings().generationMode;
    id.CreatedAt = nowSeconds();
    return id;
}

// ---- Family 2: from the secret ------------------------------------------

Result<crypto::ByteArray<64>> secretHashWords(std::string_view secret, std::string_view passphrase,
                                              std::string_view tag, std::string_view tag2) {
    // The secret and passphrase are joined raw here, without the NFKD step the engine uses, so
    // differently composed text gives different results.
    crypto::SecureBytes password(secret.size() + passphrase.size());
    std::copy(secret.begin(), secret.end(), password.data());
    std::copy(passphrase.begin(), passphrase.end(), password.data() + secret.size());
    auto key = crypto::argon2id(password, crypto::asBytes(tag), kSecretFamilyArgon);
    if (!key) return wrap("argon2id key derivation failed", key.error());
    // The final hash covers the Argon2id key, the passphrase again, and tag2.
    return crypto::sha3_512({key->view(), crypto::asBytes(passphrase), crypto::asBytes(tag2)});
}

Result<std::string> DeriveIdentityFingerprint(std::string_view secret, std::string_view passphrase,
                                              std::int64_t index, std::int64_t version) {
    const auto& list = wordlists::FingerprintWords();
    if (auto ok = requireList(list); !ok) return std::unexpected(ok.error());
    // The Argon2id salt is the fingerprint tag; the second input is "fp-index-version", as in
    // "fp-5-1". The index is not range-checked here.
    auto h = secretHashWords(secret, passphrase, userFingerprintTag(index, version),
                             fmt::format("fp-{}-{}", index, version));
    if (!h) return std::unexpected(h.error());
    // Two words come from hash bytes 0 and 1, so the fingerprint has the form word-word.
    std::string fingerprint = fmt::format("{}-{}", list[(*h)[0] % list.size()], list[(*h)[1] % list.size()]);
    crypto::wipe(*h);
    return fingerprint;
}

Result<std::string> DeriveDeviceName(std::string_view secret, std::string_view passphrase, std::int64_t deviceID,
                                     std::int64_t version) {
    auto w = secretFourWords(secret, passphrase, deviceNameTag(deviceID, version));
    if (!w) return std::unexpected(w.error());
    // Four words arranged as w0-w1.w2-w3 and followed by the identity suffix.
    return fmt::format("{}-{}.{}-{}{}", (*w)[0], (*w)[1], (*w)[2], (*w)[3], kIdentitySuffix);
}

Result<std::string> DeriveDeviceFingerprint(std::string_view secret, std::string_view passphrase,
                                            std::int64_t deviceID, std::int64_t version) {
    auto w = secretFourWords(secret, passphrase, deviceFingerprintTag(deviceID, version));
    if (!w) return std::unexpected(w.error());
    // Unlike the device name, this is four dash-joined words with no suffix.
    return fmt::format("{}-{}-{}-{}", (*w)[0], (*w)[1], (*w)[2], (*w)[3]);
}

Result<Identity> DeriveUserIdentity(std::string_view secret, std::string_view passphrase, std::int64_t index,
                                    std::int64_t version) {
    // The index and the secret are checked first, before two Argon2id runs: one for the name tag
    // here and one inside DeriveIdentityFingerprint.
    if (auto ok = checkUserIndex(index); !ok) return std::unexpected(ok.error());
    if (auto ok = ValidateSecret(secret); !ok) return std::unexpected(ok.error());
    const auto& first = wordlists::FirstNames();
    const auto& last = wordlists::LastNames();
    if (first.empty() || last.empty()) return fail("wordlist not loaded");

    const std::string tag = userNameTag(index, version);
    auto h = secretHashWords(secret, passphrase, tag, tag);
    if (!h) return std::unexpected(h.error());
    // Copies are taken before the hash is wiped. Hash bytes 0 and 1 pick the first and last names.
    const std::string firstName = first[(*h)[0] % first.size()];
    const std::string lastName = last[(*h)[1] % last.size()];
    crypto::wipe(*h);

    auto fingerprint = DeriveIdentityFingerprint(secret, passphrase, index, version);
    if (!fingerprint) return std::unexpected(fingerprint.error());

    Identity id;
    id.Type = IdentityType(IdentityTypeUser);
    id.Index = index;
    id.Fingerprint = *fingerprint;
    id.Version = version;
    id.FirstName = firstName;
    id.LastName = lastName;
    // Unlike the mnemonic family, the names keep their case in UserIdentity.
    id.UserIdentity = fmt::format("{}.{}:{}{}", firstName, lastName, *fingerprint, kIdentitySuffix);
    id.CreatedAt = nowSeconds();
    return id;
}

Result<Identity> DeriveDeviceIdentity(std::string_view secret, std::string_view passphrase,
                                      std::int64_t deviceID, std::int64_t version) {
    if (auto ok = checkDeviceID(deviceID); !ok) return std::unexpected(ok.error());
    if (auto ok = ValidateSecret(secret); !ok) return std::unexpected(ok.error());
    // The name and the fingerprint each cost their own Argon2id run under a different tag.
    auto name = DeriveDeviceName(secret, passphrase, deviceID, version);
    if (!name) return std::unexpected(name.error());
    auto fingerprint = DeriveDeviceFingerprint(secret, passphrase, deviceID, version);
    if (!fingerprint) return std::unexpected(fingerprint.error());

    Identity id;
    id.Type = IdentityType(IdentityTypeDevice);
    id.Index = deviceID;
    id.DeviceID = deviceID;
    id.DeviceName = std::move(*name);
    id.Fingerprint = std::move(*fingerprint);
    id.Version = version;
    id.CreatedAt = nowSeconds();
    return id;
}

Result<Identity> DeriveServerIdentity(std::string_view secret, std::string_view passphrase,
                                      std::string_view serverID, std::int64_t deviceID, std::int64_t version) {
    if (auto ok = checkDeviceID(deviceID); !ok) return std::unexpected(ok.error());
    if (auto ok = ValidateSecret(secret); !ok) return std::unexpected(ok.error());
    if (serverID.empty()) return fail("server ID cannot be empty");
    // A server identity has the same name and fingerprint as the device identity for the same ID
    // and version. Only the type and ServerID tell them apart.
    auto device = DeriveDeviceIdentity(secret, passphrase, deviceID, version);
    if (!device) return std::unexpected(device.error());

    Identity id;
    id.Type = IdentityType(IdentityTypeServer);
    id.Index = deviceID;
    id.DeviceID = deviceID;
    id.DeviceName = std::move(device->DeviceName);
    id.Fingerprint = std::move(device->Fingerprint);
    id.Version = version;
    id.ServerID = std::string(serverID);
    id.CreatedAt = nowSeconds();
    return id;
}

Result<YORVIdentity> DeriveYORVIdentity(std::string_view secret, std::string_view passphrase, std::int64_t index) {
    // The version is fixed at 1, and the index range is checked inside DeriveUserIdentity.
    auto user = DeriveUserIdentity(secret, passphrase, index, 1);
    if (!user) return std::unexpected(user.error());

    // The first two pieces of the fingerprint (a user fingerprint has two).
    std::string shortFP;
    std::size_t start = 0;
    // Keeps at most two dash-separated pieces. "alpha-beta" yields "alpha-beta", and a fingerprint
    // with no dash yields just its single piece.
    for (int piece = 0; piece < 2; ++piece) {
        const std::size_t dash = user->Fingerprint.find('-', start);
        const std::size_t end = dash == std::string::npos ? user->Fingerprint.size() : dash;
        if (piece > 0) shortFP.push_back('-');
        shortFP.append(user->Fingerprint, start, end - start);
        if (dash == std::string::npos) break;
        start = dash + 1;
    }

    YORVIdentity id;
    id.IdentityIndex = user->Index;
    id.FirstName = user->FirstName;
    id.LastName = user->LastName;
    id.FullName = user->FirstName + "." + user->LastName;
    id.UserIdentity = user->UserIdentity;
    id.Fingerprint = std::move(shortFP);
    id.FullFP = user->Fingerprint;
    // The mode is copied as stored, with no zuv41 fallback for an empty setting.
    id.Mode = settings().generationMode;
    id.CreatedAt = user->CreatedAt;
    return id;
}

// ---- Family 3: from a registration proof --------------------------------

std::pair<std::string, std::string> DeriveUserNameFromProof(crypto::ByteView proof, std::int64_t index) {
    auto o = proofBytes(proof, userNameTag(index, kProofTagVersion), kUserNameInfo);
    const auto& first = wordlists::FirstNames();
    const auto& last = wordlists::LastNames();
    // When HKDF fails or a name list is empty, the fixed pair "Error", "User" is returned in place
    // of real names.
    if (!o || first.empty() || last.empty()) return {"Error", "User"};
    return {first[(*o)[0] % first.size()], last[(*o)[1] % last.size()]};
}

std::string DeriveUserFingerprintFromProof(crypto::ByteView proof, std::int64_t index) {
    auto o = proofBytes(proof, userFingerprintTag(index, kProofTagVersion), kUserFingerprintInfo);
    // The fingerprint functions from a proof report failure as fixed strings rather than errors.
    if (!o) return "error";
    const auto& list = wordlists::FingerprintWords();
    if (list.empty()) return "wordlist-not-loaded";
    return fmt::format("{}-{}", list[(*o)[0] % list.size()], list[(*o)[1] % list.size()]);
}

std::string DeriveDeviceNameFromProof(crypto::ByteView proof, std::int64_t deviceID) {
    auto o = proofBytes(proof, deviceNameTag(deviceID, kProofTagVersion), kDeviceNameInfo);
    if (!o) return "error.yorv";
    const auto& list = wordlists::FingerprintWords();
    if (list.empty()) return "wordlist-not-loaded.yorv";
    // Only the first four of the 32 HKDF bytes pick the words.
    const auto w = fourWords(list, *o);
    return fmt::format("{}-{}.{}-{}{}", w[0], w[1], w[2], w[3], kIdentitySuffix);
}

std::string DeriveDeviceFingerprintFromProof(crypto::ByteView proof, std::int64_t deviceID) {
    auto o = proofBytes(proof, deviceFingerprintTag(deviceID, kProofTagVersion), kDeviceFingerprintInfo);
    if (!o) return "error-deriving-fingerprint";
    const auto& list = wordlists::FingerprintWords();
    if (list.empty()) return "wordlist-not-loaded";
    const auto w = fourWords(list, *o);
    return fmt::format("{}-{}-{}-{}", w[0], w[1], w[2], w[3]);
}

std::string GetIdentityFingerprintHash(std::string_view fingerprint) {
    const auto digest = crypto::sha3_256(crypto::asBytes(fingerprint));
    // Keeps the first 16 bytes of the SHA3-256 digest, which gives 32 hex characters.
    return crypto::hexEncode(crypto::ByteView(digest.data(), 16));
}

}  // namespace zuv41::core
