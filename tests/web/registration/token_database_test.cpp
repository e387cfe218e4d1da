// The token database: its file format, loading at start, saving after
// changes, and a file that survives a process dying or a full disk midway
// through a save.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/web/frame_support.hpp"
#include "tests/web/manual_clock.hpp"
#include "web/registration/token_database.hpp"

namespace zuv41::web::registration {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::unixTime;
using testing::ZoneGuard;

// POSIX spelling of a zone five and a half hours east of UTC.
constexpr const char* kIndiaZone = "IST-05:30";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

void put(const ServerRegistration& r) {
    std::lock_guard lock(tokenStoreLock());
    serverStore()[r.ServerID] = std::make_shared<ServerRegistration>(r);
}

void put(const std::string& id, const BootstrapTokenInfo& info) {
    std::lock_guard lock(tokenStoreLock());
    bootstrapTokenStore()[id] = std::make_shared<BootstrapTokenInfo>(info);
}

class TokenDatabaseTest : public ::testing::Test {
protected:
    TokenDatabaseTest() { clearTokenStores(); }
    ~TokenDatabaseTest() override { clearTokenStores(); }

    // Runs loadTokens as at a fresh start and returns what it logged.
    static std::string restart() {
        clearTokenStores();
        ::testing::internal::CaptureStderr();
        loadTokens();
        return ::testing::internal::GetCapturedStderr();
    }

    ScratchDirectory scratch_;
};

// 2026-01-02T03:04:05Z and a day and a year later.
constexpr std::int64_t kJan2 = 1767323045;
constexpr std::int64_t kJan3 = 1767409445;
constexpr std::int64_t kNextYear = 1798859045;

ServerRegistration fullRegistration() {
    ServerRegistration r;
    r.ServerID = "a1";
    r.Fingerprint = "zoo-zone";
    r.DeviceName = "<dev>&co";
    r.DilithiumPublic = {1, 2, 3};
    r.DilithiumPrivate = {4, 5};
    r.Ed25519Public = {6};
    r.Ed25519Private = {7, 8, 9, 10};
    r.Pepper = {0xff};
    r.MasterMnemonic = "00ff";
    r.Address = "10.0.0.5:22";
    r.RegisteredAt = unixTime(kJan2, 500'000'000);
    r.LastSeen = unixTime(kJan2, 123'456'789);
    r.ExpiresAt = unixTime(kJan3, 120'000'000);
    r.BootstrapToken = "tok";
    r.TokenExpiresAt = unixTime(kNextYear);
    return r;
}

// A registration of the secret path: no private keys, no device name, no
// address, no token.
ServerRegistration bareRegistration() {
    ServerRegistration r;
    r.ServerID = "B2";
    r.Fingerprint = "fp-two";
    r.RegisteredAt = unixTime(kJan2);
    r.LastSeen = unixTime(kJan2);
    r.ExpiresAt = unixTime(kJan3);
    return r;
}

constexpr std::string_view kGolden = R"({
  "servers": {
    "B2": {
      "server_id": "B2",
      "fingerprint": "fp-two",
      "dilithium_public": null,
      "dilithium_private": null,
      "ed25519_public": null,
      "ed25519_private": null,
      "pepper": null,
      "master_mnemonic": "",
      "registered_at": "2026-01-02T08:34:05+05:30",
      "last_seen": "2026-01-02T08:34:05+05:30",
      "expires_at": "2026-01-03T08:34:05+05:30",
      "token_expires_at": "0001-01-01T00:00:00Z"
    },
    "a1": {
      "server_id": "a1",
      "fingerprint": "zoo-zone",
      "device_name": "\u003cdev\u003e\u0026co",
      "dilithium_public": "AQID",
      "dilithium_private": "BAU=",
      "ed25519_public": "Bg==",
      "ed25519_private": "BwgJCg==",
      "pepper": "/w==",
      "master_mnemonic": "00ff",
      "address": "10.0.0.5:22",
      "registered_at": "2026-01-02T08:34:05.5+05:30",
      "last_seen": "2026-01-02T08:34:05.123456789+05:30",
      "expires_at": "2026-01-03T08:34:05.12+05:30",
      "bootstrap_token": "tok",
      "token_expires_at": "2027-01-02T08:34:05+05:30"
    }
  },
  "bootstrap_tokens": {
    "Zz": {
      "Token": "other",
      "ExpiresAt": "2026-01-02T08:34:05.000000001+05:30"
    },
    "a1": {
      "Token": "tok",
      "ExpiresAt": "2027-01-02T08:34:05+05:30"
    }
  }
})";

TEST_F(TokenDatabaseTest, SaveWritesTheGoldenFileOwnerOnlyAndLoadGivesItBack) {
    ZoneGuard zone(kIndiaZone);
    put(fullRegistration());
    put(bareRegistration());
    put("a1", {"tok", unixTime(kNextYear)});
    put("Zz", {"other", unixTime(kJan2, 1)});

    ASSERT_FALSE(fs::exists("data"));
    ASSERT_TRUE(saveTokens());
    EXPECT_EQ(readFile(kTokenFile), kGolden);
    EXPECT_EQ(permissions("data"), 0700u);
    EXPECT_EQ(permissions("data/zuv41"), 0700u);
    EXPECT_EQ(permissions(kTokenFile), 0600u);
    // Only the database is left in the directory: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator("data/zuv41"), fs::directory_iterator()), 1);

    const std::string log = restart();
    EXPECT_NE(log.find("✅ Loaded 2 servers and 2 tokens from disk"), std::string::npos) << log;
    std::lock_guard lock(tokenStoreLock());
    ASSERT_EQ(serverStore().size(), 2u);
    EXPECT_EQ(*serverStore().at("a1"), fullRegistration());
    EXPECT_EQ(*serverStore().at("B2"), bareRegistration());
    EXPECT_EQ(*bootstrapTokenStore().at("a1"), (BootstrapTokenInfo{"tok", unixTime(kNextYear)}));
    EXPECT_EQ(*bootstrapTokenStore().at("Zz"), (BootstrapTokenInfo{"other", unixTime(kJan2, 1)}));
}

TEST_F(TokenDatabaseTest, TimesInTheFileFormat) {
    struct Case {
        const char* zone;
        TimePoint time;
        std::string text;
    };
    const Case cases[] = {
        {"UTC0", unixTime(kJan2), "2026-01-02T03:04:05Z"},
        {"UTC0", unixTime(kJan2, 100), "2026-01-02T03:04:05.0000001Z"},
        {"UTC0", unixTime(0), "1970-01-01T00:00:00Z"},
        {"UTC0", unixTime(-1, 250'000'000), "1969-12-31T23:59:59.25Z"},
        {"UTC0", kZeroTime, "0001-01-01T00:00:00Z"},
        {kIndiaZone, kZeroTime, "0001-01-01T00:00:00Z"},
        {"EST+05", unixTime(kJan2, 900'000'000), "2026-01-01T22:04:05.9-05:00"},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.zone);
        EXPECT_EQ(formatFileTime(c.time), c.text) << c.zone;
        auto back = parseFileTime(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message;
        EXPECT_EQ(*back, c.time) << c.text;
    }
    ZoneGuard zone(kIndiaZone);
    EXPECT_EQ(formatWholeSeconds(unixTime(kJan2, 999'999'999)), "2026-01-02T08:34:05+05:30");
    // The zero time written at another offset is still the zero time.
    EXPECT_EQ(parseFileTime("0001-01-01T05:30:00+05:30"), kZeroTime);
    for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-02-30T00:00:00Z", "2026-01-02T03:04:05.Z",
                            "2026-01-02 03:04:05Z", "2026-01-02T03:04:05+0530", "2026-01-02T03:04:05Zjunk"}) {
        EXPECT_FALSE(parseFileTime(bad)) << bad;
    }
}

TEST_F(TokenDatabaseTest, LoadingOddFiles) {
    // No file: nothing at all is said.
    EXPECT_EQ(restart(), "");

    writeFile(kTokenFile, R"({"servers": null, "bootstrap_tokens": {"x": {"Token": "t", "ExpiresAt": null}, "n": null}})");
    std::string log = restart();
    EXPECT_NE(log.find("✅ Loaded 0 servers and 1 tokens from disk"), std::string::npos) << log;
    {
        std::lock_guard lock(tokenStoreLock());
        EXPECT_EQ(bootstrapTokenStore().at("x")->ExpiresAt, kZeroTime);
        EXPECT_EQ(bootstrapTokenStore().count("n"), 0u);
    }

    // Member names match without regard to case; unknown members are ignored.
    writeFile(kTokenFile, R"({"SERVERS": {"s": {"Server_ID": "s", "extra": 1, "pepper": "AQ=="}}})");
    log = restart();
    EXPECT_NE(log.find("✅ Loaded 1 servers and 0 tokens from disk"), std::string::npos) << log;
    {
        std::lock_guard lock(tokenStoreLock());
        EXPECT_EQ(serverStore().at("s")->ServerID, "s");
        EXPECT_EQ(serverStore().at("s")->Pepper, crypto::Bytes{1});
    }

    for (const char* broken : {"not json", R"({"servers": {"s": {"registered_at": "yesterday"}}})",
                               R"({"servers": {"s": {"pepper": 5}}})", "[1, 2]"}) {
        writeFile(kTokenFile, broken);
        log = restart();
        EXPECT_NE(log.find("Warning: Failed to parse tokens: "), std::string::npos) << broken << "\n" << log;
        std::lock_guard lock(tokenStoreLock());
        EXPECT_TRUE(serverStore().empty()) << broken;
    }

    // The damaged file stays until the next save replaces it.
    put(bareRegistration());
    ASSERT_TRUE(saveTokens());
    auto reread = parseTokenDatabase(readFile(kTokenFile));
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ(reread->Servers.count("B2"), 1u);

    // A file that cannot be read is reported as such.
    fs::remove(kTokenFile);
    fs::create_directory(kTokenFile);
    log = restart();
    EXPECT_NE(log.find("Warning: Failed to load tokens: "), std::string::npos) << log;
}

TEST_F(TokenDatabaseTest, SaveFailuresAreLoggedAndTheNextSaveTriesAgain) {
    // A file where the directory should be.
    writeFile("data/zuv41", "in the way");
    put(bareRegistration());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(saveTokens());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error creating token directory: "), std::string::npos) << log;

    fs::remove("data/zuv41");
    EXPECT_TRUE(saveTokens());
    EXPECT_TRUE(parseTokenDatabase(readFile(kTokenFile)));
}

TEST_F(TokenDatabaseTest, BootstrapTokensAreFreshHex) {
    auto first = generateBootstrapToken();
    auto second = generateBootstrapToken();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const auto& token : {*first, *second}) {
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
}

// The IDs of the registrations a database holds.
std::set<std::string> savedIDs(const std::string& text) {
    auto database = parseTokenDatabase(text);
    EXPECT_TRUE(database) << (database ? "" : database.error().message) << "\n" << text.substr(0, 200);
    std::set<std::string> ids;
    if (database) {
        for (const auto& [id, record] : database->Servers) ids.insert(id);
    }
    return ids;
}

// A registration big enough that a save takes many writes.
ServerRegistration numberedRegistration(int n) {
    ServerRegistration r = fullRegistration();
    r.ServerID = fmt::format("server-{:05d}", n);
    r.DilithiumPrivate.assign(4864, static_cast<std::uint8_t>(n));
    r.DilithiumPublic.assign(2592, static_cast<std::uint8_t>(n));
    return r;
}

// The child of the two tests below: registers server after server, saving
// after each, until it is killed or a save fails; then it exits with the
// number of the last server whose save succeeded.
[[noreturn]] void saveInALoop(int firstFailureExit) {
    for (int n = 1;; ++n) {
        put(numberedRegistration(n));
        if (!saveTokens()) ::_exit(n - 1 < firstFailureExit ? n - 1 : firstFailureExit);
    }
}

TEST_F(TokenDatabaseTest, AProcessKilledWhileSavingLeavesACompleteFile) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) saveInALoop(255);

    // Let the child get well into its loop, then kill it wherever it is.
    // The file read meanwhile is always whole, too.
    std::size_t seen = 0;
    int status = 0;
    pid_t ended = 0;
    while (seen < 40 && ended == 0 && !::testing::Test::HasFailure()) {
        if (fs::exists(kTokenFile)) seen = savedIDs(readFile(kTokenFile)).size();
        ended = ::waitpid(child, &status, WNOHANG);
    }
    ASSERT_EQ(ended, 0) << "the saving child ended by itself";
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Every earlier registration is there, in full: the IDs run 1..n.
    const auto ids = savedIDs(readFile(kTokenFile));
    ASSERT_GE(ids.size(), 40u);
    EXPECT_EQ(*ids.rbegin(), fmt::format("server-{:05d}", ids.size()));
    EXPECT_EQ(permissions(kTokenFile), 0600u);
}

TEST_F(TokenDatabaseTest, AFullDiskDuringASaveKeepsThePreviousFile) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files may not grow past 64 KiB: a disk that fills up.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        saveInALoop(255);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int lastSaved = WEXITSTATUS(status);
    ASSERT_GT(lastSaved, 0);

    const auto ids = savedIDs(readFile(kTokenFile));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(lastSaved));
    EXPECT_EQ(*ids.rbegin(), fmt::format("server-{:05d}", lastSaved));
    EXPECT_EQ(std::distance(fs::directory_iterator("data/zuv41"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zuv41::web::registration
