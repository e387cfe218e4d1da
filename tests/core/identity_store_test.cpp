/*
 * Tests for the encrypted identity store, which saves an Identity under a name built from its type
 * and identifiers, loads it back with a passphrase, deletes it by zeroing and then unlinking, and
 * lists files ending in .enc.json. A fixture runs each test in a fresh temporary working
 * directory, so relative paths such as data/identities resolve inside it. Envelope writes PBKDF2
 * files without the store's writer, which lets the loader's KDF, nonce and parse checks be driven
 * case by case. Further tests cover file modes, symbolic links, names leaving the directory and
 * concurrent writers, and the last one opens a saved argon2id file with external argon2 and node
 * programs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/identity_store.hpp"
#include "crypto/aead.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "crypto/text.hpp"
#include "tests/core/test_support.hpp"

// Declared so that runProgram can hand the test's own environment to posix_spawn.
extern char** environ;

namespace zuv41::core {
namespace {

namespace fs = std::filesystem;
using testing_support::must;

// Relative on purpose: it resolves under the temporary working directory that SetUp switches to.
constexpr std::string_view kDir = "data/identities";
constexpr std::string_view kPassphrase = "correct horse battery staple";

// The round-trip test expects this identity's file name to be
// user_aaazure_aairliked_abandon-ability_yorv_2.enc.json, with '.' and ':' of UserIdentity turned
// into '_' and Index appended.
Identity userIdentity() {
    Identity id;
    id.Type = "user";
    id.Index = 2;
    id.Fingerprint = "abandon-ability";
    id.Version = 1;
    id.FirstName = "Aaazure";
    id.LastName = "Aairliked";
    id.UserIdentity = "aaazure.aairliked:abandon-ability.yorv";
    id.CreatedAt = 1700000000;
    return id;
}

// For a server the expected file name comes from ServerID alone (server_abc.enc.json). The
// byte-filled keys make the round trip cover binary fields too.
Identity serverIdentity() {
    Identity id;
    id.Type = "server";
    id.Index = 1000;
    id.DeviceID = 1000;
    id.DeviceName = "able-acid.about-above.yorv";
    id.Fingerprint = "zoo-zone-youth-year";
    id.Version = 1;
    id.ServerID = "abc";
    id.DilithiumPublicKey = crypto::Bytes(64, 0xA5);
    id.Ed25519PublicKey = crypto::Bytes(32, 0x5A);
    id.CreatedAt = 1700000123;
    return id;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The inner scope closes the stream before chmod, so the content is flushed first. The default
// 0600 is the mode the permission test shows loading.
void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// lstat reports a symbolic link's own mode, not its target's. Masking with 07777 drops the
// file-type bits and keeps the permission and special bits.
mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sorting makes comparisons independent of directory iteration order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// An envelope made here, independently of the store's writer.
struct Envelope {
    // Written into the file verbatim, so case changes and the empty string reach the loader
    // unaltered.
    std::string kdf = "pbkdf2";
    std::optional<std::int64_t> iterations;  // absent: member left out
    // Number of nonce bytes written into the file. The sealing itself always uses 12.
    std::size_t nonceSize = 12;
    std::int64_t deriveIterations = 100000;  // what the key is really made with
    std::string plaintext;
    std::string passphrase = std::string(kPassphrase);

    // Draws a 16-byte salt and a nonce of at least 12 bytes, derives a 32-byte key by
    // PBKDF2-HMAC-SHA256 and seals with the first 12 nonce bytes. Only nonceSize bytes are then
    // written out. For example, nonceSize 8 draws 12 and writes 8, while 16 draws 16, seals with
    // the first 12 and writes all 16. The ciphertext stays valid in both cases, and only the
    // stored nonce length is wrong.
    std::string json() const {
        const auto salt = must(crypto::randomBytes(16));
        const auto nonce = must(crypto::randomBytes(std::max<std::size_t>(12, nonceSize)));
        auto key = must(crypto::pbkdf2HmacSha256(crypto::asBytes(passphrase), salt,
                                                 static_cast<std::uint32_t>(deriveIterations), 32));
        const crypto::Bytes nonce12(nonce.begin(), nonce.begin() + 12);
        const auto sealed = must(crypto::aes256GcmSeal(key, nonce12, crypto::asBytes(plaintext)));
        nlohmann::ordered_json j;
        j["version"] = 1;
        j["encrypted_data"] = crypto::base64Encode(sealed);
        j["salt"] = crypto::base64Encode(salt);
        // A nonceSize above 12 fits here because the draw above took the larger of 12 and
        // nonceSize.
        j["nonce"] = crypto::base64Encode(crypto::ByteView(nonce).first(nonceSize));
        j["created_at"] = "2024-05-01T10:00:00Z";
        j["kdf"] = kdf;
        // An empty optional leaves the member out entirely, which is how the loader's default
        // count is exercised.
        if (iterations) j["iterations"] = *iterations;
        return j.dump();
    }
};

// "2006-01-02T15:04:05" followed by "Z" or "+hh:mm" / "-hh:mm".
bool isRfc3339Seconds(std::string_view text) {
    // In the pattern, 'd' stands for any digit, 's' for '+' or '-', and every other character must
    // match literally. For example, "2024-05-01T10:00:00+02:00" matches the second pattern.
    auto shape = [&](std::string_view pattern) {
        if (text.size() != pattern.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool digit = text[i] >= '0' && text[i] <= '9';
            if (pattern[i] == 'd' ? !digit : (pattern[i] == 's' ? text[i] != '+' && text[i] != '-' : text[i] != pattern[i])) {
                return false;
            }
        }
        return true;
    };
    return shape("dddd-dd-ddTdd:dd:ddZ") || shape("dddd-dd-ddTdd:dd:ddsdd:dd");
}

// The round-trip tests treat this two-space-indented dump as exactly what the store encrypts. The
// layout test adds 16 tag bytes to its length, and the external-tools test compares the decrypted
// text with it directly.
std::string plaintextOf(const Identity& id) {
    nlohmann::ordered_json j;
    to_json(j, id);
    return j.dump(2);
}

// Every test runs in a fresh temporary working directory with the store at
// data/identities.
class IdentityStoreTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, hence the mutable data() buffer. The working directory
    // is changed before NewIdentityStore so that kDir is created inside the temporary root.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zuv41-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        previous_ = fs::current_path();
        fs::current_path(root_);
        auto store = NewIdentityStore(kDir);
        ASSERT_TRUE(store) << store.error().message;
        store_.emplace(std::move(*store));
    }

    // The old working directory is restored before the root is removed. The owner gets full access
    // to the root first, and errors are ignored so that cleanup never fails a test.
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }

    // store_ is filled only in SetUp, so store() relies on SetUp having succeeded.
    const IdentityStore& store() const { return *store_; }

    // Saves and gives the file name.
    std::string save(const Identity& id, std::string_view passphrase = kPassphrase) {
        auto path = store().SaveIdentity(id, passphrase);
        EXPECT_TRUE(path) << path.error().message;
        return path ? fs::path(*path).filename().string() : std::string();
    }

    fs::path root_;
    fs::path previous_;
    std::optional<IdentityStore> store_;
};

// ---- Saving and loading ------------------------------------------------------

TEST_F(IdentityStoreTest, RoundTripGivesAnEqualIdentityUnderTheDerivedName) {
    const auto user = userIdentity();
    const auto server = serverIdentity();
    // The returned path is the store directory, as it was spelled, joined with the derived file
    // name.
    EXPECT_EQ(must(store().SaveIdentity(user, kPassphrase)),
              "data/identities/user_aaazure_aairliked_abandon-ability_yorv_2.enc.json");
    EXPECT_EQ(must(store().SaveIdentity(server, kPassphrase)), "data/identities/server_abc.enc.json");

    EXPECT_EQ(must(store().LoadIdentity("user_aaazure_aairliked_abandon-ability_yorv_2.enc.json", kPassphrase)),
              user);
    EXPECT_EQ(must(store().LoadIdentity("server_abc.enc.json", kPassphrase)), server);

    // A store opened on the same directory spelled differently sees the files.
    auto other = NewIdentityStore("./data//identities/");
    ASSERT_TRUE(other);
    EXPECT_EQ(must(other->LoadIdentity("server_abc.enc.json", kPassphrase)), server);
}

TEST_F(IdentityStoreTest, EnvelopeHasTheExactLayout) {
    const auto name = save(serverIdentity());
    const std::string text = readFile(fs::path(kDir) / name);
    const auto j = nlohmann::ordered_json::parse(text);

    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    // The members must come in exactly this order, and an argon2id envelope has no iterations
    // member.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "encrypted_data", "salt", "nonce", "created_at", "kdf"}));

    // The expected text is rebuilt from the file's own random fields, so it fixes the two-space
    // indentation, the spacing and the absence of a trailing newline.
    const std::string expected = fmt::format(
        "{{\n  \"version\": 1,\n  \"encrypted_data\": \"{}\",\n  \"salt\": \"{}\",\n  \"nonce\": \"{}\",\n"
        "  \"created_at\": \"{}\",\n  \"kdf\": \"argon2id\"\n}}",
        j["encrypted_data"].get<std::string>(), j["salt"].get<std::string>(), j["nonce"].get<std::string>(),
        j["created_at"].get<std::string>());
    EXPECT_EQ(text, expected);

    EXPECT_EQ(must(crypto::base64Decode(j["salt"].get<std::string>())).size(), 16u);
    EXPECT_EQ(must(crypto::base64Decode(j["nonce"].get<std::string>())).size(), 12u);
    // The decoded data is the plaintext length plus 16, the AES-GCM tag stored after the
    // ciphertext.
    EXPECT_EQ(must(crypto::base64Decode(j["encrypted_data"].get<std::string>())).size(),
              plaintextOf(serverIdentity()).size() + 16);
    EXPECT_TRUE(isRfc3339Seconds(j["created_at"].get<std::string>())) << j["created_at"];
}

TEST_F(IdentityStoreTest, SavingAgainReplacesTheFileWithFreshRandomness) {
    const auto name = save(userIdentity(), "first passphrase");
    const auto before = nlohmann::json::parse(readFile(fs::path(kDir) / name));
    // A different passphrase does not change the name, because the name depends only on the
    // identity.
    ASSERT_EQ(save(userIdentity(), "second passphrase"), name);
    const auto after = nlohmann::json::parse(readFile(fs::path(kDir) / name));

    // Salt, nonce and ciphertext are all newly drawn on each save.
    for (const char* key : {"salt", "nonce", "encrypted_data"}) EXPECT_NE(before[key], after[key]) << key;
    // A single entry shows that the old file was replaced and no temporary file was left behind.
    EXPECT_EQ(entries(kDir), std::vector<std::string>{name});
    EXPECT_EQ(must(store().LoadIdentity(name, "second passphrase")), userIdentity());
    auto old = store().LoadIdentity(name, "first passphrase");
    ASSERT_FALSE(old);
    // A key from the old passphrase fails GCM authentication, and the message wraps the cipher's
    // error.
    EXPECT_EQ(old.error().message, "decryption failed (wrong passphrase?): aes-256-gcm: authentication failed");
}

TEST_F(IdentityStoreTest, ConcurrentSavesLeaveOneCompleteFile) {
    constexpr int kWriters = 4;
    std::vector<std::thread> writers;
    std::vector<std::string> results(kWriters);
    for (int i = 0; i < kWriters; ++i) {
        // i is captured by value and each thread writes only its own results slot, so no two
        // threads share an element.
        writers.emplace_back([&, i] {
            auto path = store().SaveIdentity(userIdentity(), fmt::format("passphrase {}", i));
            results[i] = path ? *path : "error: " + path.error().message;
        });
    }
    for (auto& writer : writers) writer.join();
    for (const auto& result : results) {
        EXPECT_EQ(result, "data/identities/user_aaazure_aairliked_abandon-ability_yorv_2.enc.json");
    }

    // No temporary file is left, and exactly one writer's file is there, whole.
    const std::string name = "user_aaazure_aairliked_abandon-ability_yorv_2.enc.json";
    // One entry means no writer's temporary file remains. Exactly one passphrase opening it means
    // the file is wholly one writer's output and not a mix.
    ASSERT_EQ(entries(kDir), std::vector<std::string>{name});
    int opened = 0;
    for (int i = 0; i < kWriters; ++i) {
        if (auto id = store().LoadIdentity(name, fmt::format("passphrase {}", i))) {
            EXPECT_EQ(*id, userIdentity());
            ++opened;
        }
    }
    EXPECT_EQ(opened, 1);
}

// ---- Key derivation choices -------------------------------------------------

TEST_F(IdentityStoreTest, Pbkdf2EnvelopesOpenWithTheirIterationCount) {
    const std::string plaintext = plaintextOf(userIdentity());
    struct Case {
        const char* what;
        std::optional<std::int64_t> iterations;
        std::int64_t deriveIterations;
    };
    // Both an absent member and 0 fall back to 100000 iterations, and any other positive value is
    // used as given.
    const Case cases[] = {
        {"no iterations member means 100000", std::nullopt, 100000},
        {"iterations 0 means 100000", 0, 100000},
        {"explicit count", 1000, 1000},
    };
    for (const auto& c : cases) {
        Envelope envelope;
        envelope.iterations = c.iterations;
        envelope.deriveIterations = c.deriveIterations;
        envelope.plaintext = plaintext;
        // Each case overwrites the same file, and writeFile's 0600 keeps the permission check from
        // refusing it.
        writeFile(fs::path(kDir) / "p.enc.json", envelope.json());
        auto id = store().LoadIdentity("p.enc.json", kPassphrase);
        ASSERT_TRUE(id) << c.what << ": " << id.error().message;
        EXPECT_EQ(*id, userIdentity()) << c.what;
    }
}

TEST_F(IdentityStoreTest, MalformedEnvelopesAreRefused) {
    const std::string plaintext = plaintextOf(userIdentity());
    // An envelope with one change from a valid PBKDF2 one (1 iteration).
    auto envelope = [&](auto change) {
        Envelope e;
        e.iterations = 1;
        e.deriveIterations = 1;
        e.plaintext = plaintext;
        change(e);
        return e.json();
    };
    struct Case {
        std::string content;
        std::string error;  // ending in "…": the start of the text, a cause follows
    };
    // The KDF name is matched case-sensitively, and a negative count or a nonce of any length
    // other than 12 is refused. Non-JSON or wrongly typed plaintext fails only after decryption
    // succeeds, and a key made with 2 iterations against a stated 1 fails authentication. In the
    // raw cases the other fields are empty strings, so each one isolates a single failing field.
    const Case cases[] = {
        {envelope([](Envelope& e) { e.kdf = "PBKDF2"; }), "unsupported KDF: PBKDF2"},
        {envelope([](Envelope& e) { e.kdf = "Argon2id"; }), "unsupported KDF: Argon2id"},
        {envelope([](Envelope& e) { e.kdf = ""; }), "unsupported KDF: "},
        {envelope([](Envelope& e) { e.iterations = -5; }), "invalid PBKDF2 iteration count: -5"},
        {envelope([](Envelope& e) { e.nonceSize = 16; }), "invalid nonce size: 16 bytes (must be 12)"},
        {envelope([](Envelope& e) { e.nonceSize = 8; }), "invalid nonce size: 8 bytes (must be 12)"},
        {envelope([](Envelope& e) { e.plaintext = "not json"; }), "failed to unmarshal identity: …"},
        {envelope([](Envelope& e) { e.plaintext = R"({"type": 5})"; }), "failed to unmarshal identity: …"},
        {envelope([](Envelope& e) { e.deriveIterations = 2; }),
         "decryption failed (wrong passphrase?): aes-256-gcm: authentication failed"},
        {"{not json", "failed to parse encrypted file: …"},
        {"[]", "failed to parse encrypted file: …"},
        {R"({"encrypted_data": "@@@@", "salt": "", "nonce": "", "kdf": "argon2id"})", "failed to decode ciphertext: …"},
        {R"({"encrypted_data": "", "salt": "abc", "nonce": "", "kdf": "argon2id"})", "failed to decode salt: …"},
        {R"({"encrypted_data": "", "salt": "", "nonce": "A===", "kdf": "argon2id"})", "failed to decode nonce: …"},
    };
    for (const auto& c : cases) {
        writeFile(fs::path(kDir) / "bad.enc.json", c.content);
        auto id = store().LoadIdentity("bad.enc.json", kPassphrase);
        ASSERT_FALSE(id) << c.content;
        if (c.error.ends_with("…")) {
            // "…" takes more than one byte in UTF-8, so its length is taken from a string_view
            // rather than counted as one character.
            const std::string start = c.error.substr(0, c.error.size() - std::string_view("…").size());
            EXPECT_TRUE(id.error().message.starts_with(start)) << id.error().message;
            // A message longer than the prefix shows that the underlying cause was appended.
            EXPECT_GT(id.error().message.size(), start.size()) << "the cause is missing";
        } else {
            EXPECT_EQ(id.error().message, c.error);
        }
    }
}

TEST_F(IdentityStoreTest, MissingFileReportsTheSystemError) {
    auto id = store().LoadIdentity("nope.enc.json", kPassphrase);
    ASSERT_FALSE(id);
    // Read errors take the form "open <path>: <system error text>".
    EXPECT_EQ(id.error().message,
              "failed to read encrypted file: open data/identities/nope.enc.json: no such file or directory");
}

// ---- Permissions ------------------------------------------------------------

TEST_F(IdentityStoreTest, OnlyOwnerReadWriteFilesAreLoaded) {
    const auto name = save(userIdentity());
    const fs::path path = fs::path(kDir) / name;
    // Group or other bits (0644, 0640, 0660), a missing owner write bit (0400) and an owner
    // execute bit (0700) are each refused with the mode in octal, while 0600 loads.
    for (const mode_t mode : {0644, 0400, 0640, 0700, 0660}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        auto id = store().LoadIdentity(name, kPassphrase);
        ASSERT_FALSE(id) << fmt::format("{:o}", mode);
        EXPECT_EQ(id.error().message, fmt::format("insecure file permissions: {:o}", mode));
    }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(store().LoadIdentity(name, kPassphrase));
}

TEST_F(IdentityStoreTest, DirectoriesAreOwnerOnlyAndFilesAre0600WhateverTheUmask) {
    // Under umask 0 the creation modes pass through unmasked, yet every directory, including the
    // intermediate ones, must still be 0700.
    const mode_t saved = ::umask(0);
    auto fresh = NewIdentityStore("deep/er/store");
    ASSERT_TRUE(fresh) << fresh.error().message;
    for (const char* dir : {"deep", "deep/er", "deep/er/store"}) EXPECT_EQ(permissions(dir), 0700u) << dir;
    // The fixture's store directory and its parent are also 0700.
    EXPECT_EQ(permissions(kDir), 0700u);
    EXPECT_EQ(permissions("data"), 0700u);

    const auto name = save(userIdentity());
    EXPECT_EQ(permissions(fs::path(kDir) / name), 0600u);

    // A umask that would take the owner's write bit, and a file that was
    // readable by others before: the saved file is 0600 all the same.
    ::umask(0277);
    ::chmod((fs::path(kDir) / name).c_str(), 0644);
    // This save replaces the 0644 file. The result must be 0600 even though umask 0277 alone would
    // have left no more than 0400.
    save(userIdentity());
    ::umask(saved);
    EXPECT_EQ(permissions(fs::path(kDir) / name), 0600u);
    EXPECT_TRUE(store().LoadIdentity(name, kPassphrase));
}

TEST_F(IdentityStoreTest, StoreDirectoryThatCannotBeMadeIsReported) {
    // A regular file sits where a directory is needed, and the error names the component that
    // mkdir failed on.
    writeFile("blocker", "x");
    auto store = NewIdentityStore("blocker/identities");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "failed to create store directory: mkdir blocker: not a directory");
}

// ---- File names -------------------------------------------------------------

TEST(IdentityFileName, FollowsTheIdentity) {
    // Fills in only the fields the file name depends on.
    auto make = [](std::string type, std::string userIdentity, std::string serverID, std::int64_t index) {
        Identity id;
        id.Type = std::move(type);
        id.UserIdentity = std::move(userIdentity);
        id.ServerID = std::move(serverID);
        id.Index = index;
        return id;
    };
    struct Case {
        Identity identity;
        std::string name;  // "" when refused
    };
    // Only the exact type "server" uses ServerID verbatim, dots included, and ignores
    // UserIdentity. Every other type, such as "device" or "Server", gives user_ plus UserIdentity
    // with '.' and ':' made '_' plus Index. Names are refused when ServerID holds '/', "..", or
    // NUL, or when a user identity still holds '/' after that mapping.
    const Case cases[] = {
        {make("server", "", "abc", 1000), "server_abc.enc.json"},
        {make("server", "ignored.user:x", "srv.example.com", 1000), "server_srv.example.com.enc.json"},
        {make("user", "aaazure.aairliked:abandon-ability.yorv", "", 2),
         "user_aaazure_aairliked_abandon-ability_yorv_2.enc.json"},
        {make("device", "able-acid.about-above.yorv", "abc", 1000), "user_able-acid_about-above_yorv_1000.enc.json"},
        // ".." in a user identity turns into "__" before the check and stays inside.
        {make("user", "a..b", "", 1), "user_a__b_1.enc.json"},
        {make("server", "", "a/b", 1000), ""},
        {make("server", "", "..", 1000), ""},
        {make("server", "", "../../etc/x", 1000), ""},
        {make("server", "", "x..", 1000), ""},
        {make("server", "", std::string("a\0b", 3), 1000), ""},
        {make("user", "../../evil", "", 1), ""},
        {make("user", "a/b:c-d.yorv", "", 1), ""},
        {make("Server", "", "abc", 1000), "user__1000.enc.json"},  // the type is matched exactly
    };
    for (const auto& c : cases) {
        auto name = identityFileName(c.identity);
        if (c.name.empty()) {
            // The streamed *name is evaluated only when the assertion fails, that is when name
            // unexpectedly holds a value, so the dereference is valid.
            ASSERT_FALSE(name) << *name;
            EXPECT_EQ(name.error().message, "Invalid filename");
        } else {
            ASSERT_TRUE(name) << c.identity.ServerID << c.identity.UserIdentity;
            EXPECT_EQ(*name, c.name);
        }
    }
}

// The refusal comes before any write, so neither the store nor its parent gains an entry.
TEST_F(IdentityStoreTest, SaveRefusesANameLeavingTheDirectoryAndWritesNothing) {
    auto id = serverIdentity();
    id.ServerID = "../escaped";
    auto path = store().SaveIdentity(id, kPassphrase);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "Invalid filename");
    EXPECT_TRUE(entries(kDir).empty());
    EXPECT_EQ(entries("data"), std::vector<std::string>{"identities"});
}

TEST_F(IdentityStoreTest, LoadAndDeleteRefuseNamesOutsideTheDirectoryWithoutTouchingTheDisk) {
    const auto name = save(userIdentity());
    // Valid identity files where "../x" and "a/b" would lead.
    fs::copy_file(fs::path(kDir) / name, "data/x");
    fs::create_directory(fs::path(kDir) / "a");
    fs::copy_file(fs::path(kDir) / name, fs::path(kDir) / "a" / "b");
    const std::string outside = readFile("data/x");

    // The empty name, ".", ".." and an embedded NUL are refused the same way as paths with
    // separators.
    const std::vector<std::string> badNames = {"../x", "a/b", "", ".", "..", std::string("x\0y", 3)};
    for (const auto& bad : badNames) {
        auto loaded = store().LoadIdentity(bad, kPassphrase);
        ASSERT_FALSE(loaded) << bad;
        EXPECT_EQ(loaded.error().message, "Invalid filename") << bad;
        auto deleted = store().DeleteIdentity(bad);
        ASSERT_FALSE(deleted) << bad;
        // DeleteIdentity's error carries the message in a nested error and a notFound flag, and a
        // refused name is not reported as not found.
        EXPECT_EQ(deleted.error().error.message, "Invalid filename") << bad;
        EXPECT_FALSE(deleted.error().notFound);
    }
    // Both copies are byte for byte unchanged, so no delete overwrote them.
    EXPECT_EQ(readFile("data/x"), outside);
    EXPECT_EQ(readFile(fs::path(kDir) / "a" / "b"), outside);
}

// ---- Symbolic links -----------------------------------------------------------

TEST_F(IdentityStoreTest, PlantedSymbolicLinksAreNeverFollowed) {
    // The victim lies outside the store. The relative link target is resolved from the link's
    // directory, so it points at data/victim.
    writeFile("data/victim", "precious");
    const fs::path target = fs::path(kDir) / "server_abc.enc.json";
    fs::create_symlink("../victim", target);

    // Saving is refused: the link is neither followed nor replaced.
    auto refused = store().SaveIdentity(serverIdentity(), kPassphrase);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "failed to write encrypted file: replace data/identities/server_abc.enc.json: is a symbolic link, not "
              "followed");
    EXPECT_EQ(readFile("data/victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(target));
    // Only the link remains, so the refused save left no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(kDir), fs::directory_iterator()), 1);
    fs::remove(target);
    save(serverIdentity());

    // Loading refuses a link; deleting removes only the link.
    fs::copy_file(target, "data/victim", fs::copy_options::overwrite_existing);
    const std::string victim = readFile("data/victim");
    fs::create_symlink("../victim", fs::path(kDir) / "link.enc.json");
    auto loaded = store().LoadIdentity("link.enc.json", kPassphrase);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "failed to read encrypted file: open data/identities/link.enc.json: is a symbolic link, not followed");
    // Deleting removes the link itself, and the victim's contents below show its target was not
    // zeroed.
    ASSERT_TRUE(store().DeleteIdentity("link.enc.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(kDir) / "link.enc.json")));
    EXPECT_EQ(readFile("data/victim"), victim);
}

// ---- Deleting -----------------------------------------------------------------

TEST_F(IdentityStoreTest, DeleteOverwritesInPlaceThenRemoves) {
    const auto name = save(serverIdentity());
    const fs::path path = fs::path(kDir) / name;
    const auto size = fs::file_size(path);
    // A second link to the same inode shows what happened to its contents.
    fs::create_hard_link(path, "data/witness");

    ASSERT_TRUE(store().DeleteIdentity(name));
    EXPECT_FALSE(fs::exists(path));
    // The hard link shares the inode, so all-zero content of the original size shows the file was
    // overwritten in place before it was unlinked.
    EXPECT_EQ(readFile("data/witness"), std::string(size, '\0'));

    // Deleting a missing file sets notFound and reports the failing stat call.
    auto again = store().DeleteIdentity(name);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().notFound);
    EXPECT_EQ(again.error().error.message, fmt::format("stat data/identities/{}: no such file or directory", name));
}

TEST_F(IdentityStoreTest, DeleteRemovesAnyPlainNameAndEmptyFiles) {
    // Delete accepts any plain name and an empty file, with no requirement on the name's suffix.
    writeFile(fs::path(kDir) / "empty.enc.json", "");
    writeFile(fs::path(kDir) / "notes.txt", "some text");
    ASSERT_TRUE(store().DeleteIdentity("empty.enc.json"));
    ASSERT_TRUE(store().DeleteIdentity("notes.txt"));
    EXPECT_TRUE(entries(kDir).empty());
}

TEST_F(IdentityStoreTest, FailedEraseLeavesTheEntryInPlace) {
    // A non-empty directory under the name makes the delete fail at open. That is not reported as
    // not found, and the directory stays.
    fs::create_directory(fs::path(kDir) / "dir.enc.json");
    writeFile(fs::path(kDir) / "dir.enc.json" / "inside", "x");
    auto deleted = store().DeleteIdentity("dir.enc.json");
    ASSERT_FALSE(deleted);
    EXPECT_FALSE(deleted.error().notFound);
    EXPECT_EQ(deleted.error().error.message, "open data/identities/dir.enc.json: is a directory");
    EXPECT_TRUE(fs::is_directory(fs::path(kDir) / "dir.enc.json"));
}

// ---- Listing ------------------------------------------------------------------

TEST_F(IdentityStoreTest, ListShowsOnlyEncryptedFilesSorted) {
    EXPECT_TRUE(must(store().ListIdentities()).empty());

    // Only names ending exactly in lowercase ".enc.json" are listed, the bare ".enc.json" among
    // them. Wrong case, an extra suffix and "enc.json" are left out. Byte order sorts ".enc.json"
    // first, and file contents are not checked.
    for (const char* name : {"b.enc.json", "a.enc.json", ".enc.json", "x.json", "y.enc.json.bak", "c.ENC.JSON",
                             "enc.json"}) {
        writeFile(fs::path(kDir) / name, "{}");
    }
    const auto saved = save(serverIdentity());
    EXPECT_EQ(must(store().ListIdentities()),
              (std::vector<std::string>{".enc.json", "a.enc.json", "b.enc.json", saved}));
}

TEST_F(IdentityStoreTest, ListOfAVanishedDirectoryFails) {
    // The directory vanishes after the store was opened, so listing fails at open instead of
    // giving an empty list.
    fs::remove_all(kDir);
    auto list = store().ListIdentities();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "open data/identities: no such file or directory");
}

// ---- Independent tools ----------------------------------------------------------

std::optional<std::string> findProgram(std::string_view name) {
    // PATH is split on ':'. An empty component means the current directory, and a fixed list is
    // used when PATH is unset.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs a program with the given arguments (passed as they are, no shell),
// feeds `input` on its standard input and gives its standard output.
std::optional<std::string> runProgram(const std::vector<std::string>& args, std::string_view input) {
    // The in pipe becomes the child's standard input and the out pipe its standard output. The
    // child closes all four original descriptors after the dup2 calls, so it keeps only 0 and 1.
    int in[2], out[2];
    if (::pipe(in) != 0) return std::nullopt;
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent closed its copies of the child's ends above, so closing in[1] below gives the
    // child end of input, and the read loop ends once the child exits.
    if (spawned == 0) {
        while (!input.empty()) {
            const ssize_t n = ::write(in[1], input.data(), input.size());
            // A write error or a zero-byte write ends feeding early, and the output is still
            // collected.
            if (n <= 0) break;
            input.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::close(in[1]);
    std::string output;
    char buffer[4096];
    // Reads until end of file, which arrives only after every holder of the write end has closed
    // it.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // The pipes are closed even when the spawn failed, and the failure is reported only after that
    // cleanup.
    if (spawned != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Termination by a signal or a nonzero exit status counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// The argon2 reference tool derives the key from the passphrase and the
// envelope's salt, and Node's AES-256-GCM opens the envelope's data with it:
// the file format is readable from the envelope and the passphrase alone.
TEST_F(IdentityStoreTest, FileOpensWithIndependentTools) {
    const auto argon2 = findProgram("argon2");
    const auto node = findProgram("node");
    if (!argon2 || !node) GTEST_SKIP() << "needs the argon2 command-line tool and node on PATH";

    // The tool takes the salt as a command-line argument, which cannot hold
    // a zero byte: save until the random salt has none (1 in 16 has one).
    const auto identity = serverIdentity();
    nlohmann::json envelope;
    crypto::Bytes salt;
    // Up to 40 saves are tried, and the assertion below fails the test if none produced a salt
    // without a zero byte.
    for (int attempt = 0; attempt < 40; ++attempt) {
        const auto name = save(identity);
        envelope = nlohmann::json::parse(readFile(fs::path(kDir) / name));
        salt = must(crypto::base64Decode(envelope["salt"].get<std::string>()));
        if (std::find(salt.begin(), salt.end(), 0) == salt.end()) break;
    }
    ASSERT_EQ(std::find(salt.begin(), salt.end(), 0), salt.end());
    ASSERT_EQ(envelope["kdf"], "argon2id");

    // The salt goes as an argument and the passphrase on standard input. The remaining flags pick
    // argon2id with 1 pass, 65536 KiB of memory, 4 lanes and a 32-byte raw hex output, and the
    // data opens only if the store used the same parameters.
    const auto keyHex = runProgram({*argon2, std::string(crypto::asText(salt)), "-id", "-t", "1", "-k", "65536",
                                    "-p", "4", "-l", "32", "-r"},
                                   kPassphrase);
    ASSERT_TRUE(keyHex) << "argon2 failed";
    // Only the first line is kept: 64 hex characters make the 32-byte key.
    const std::string key = keyHex->substr(0, keyHex->find_first_of("\r\n"));
    ASSERT_EQ(key.size(), 64u) << *keyHex;

    // With -e, process.argv[0] is node, so slice(1) gives key, nonce and data. The last 16 bytes
    // of the data are used as the GCM tag and the rest as ciphertext.
    const std::string script =
        "const c = require('crypto');"
        "const [key, nonce, data] = process.argv.slice(1);"
        "const sealed = Buffer.from(data, 'base64');"
        "const d = c.createDecipheriv('aes-256-gcm', Buffer.from(key, 'hex'), Buffer.from(nonce, 'base64'));"
        "d.setAuthTag(sealed.subarray(sealed.length - 16));"
        "process.stdout.write(Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]));";
    const auto plaintext = runProgram(
        {*node, "-e", script, key, envelope["nonce"].get<std::string>(), envelope["encrypted_data"].get<std::string>()},
        "");
    ASSERT_TRUE(plaintext) << "node could not open the data";
    // The decrypted text must equal plaintextOf's output exactly, and parsing it back with
    // from_json must give the original identity.
    EXPECT_EQ(*plaintext, plaintextOf(identity));
    Identity decoded;
    from_json(nlohmann::json::parse(*plaintext), decoded);
    EXPECT_EQ(decoded, identity);
}

}  // namespace
}  // namespace zuv41::core
