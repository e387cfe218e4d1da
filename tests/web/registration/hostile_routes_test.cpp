// Hostile requests against the setup and poll, registration, bootstrap and
// identity store routes of a real service on 127.0.0.1: each row names the
// mend it hits, checks the exact reply and what must not have changed, and
// the service answers /health afterwards.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity.hpp"
#include "tests/web/registration/registration_support.hpp"
#include "web/http/pending_limit.hpp"

namespace zuv41::web::registration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::proofHex;
using testing::readFile;
using testing::RegistrationTest;
using testing::Reply;
using testing::writeFile;

// The exact 503 body, trailing newline included, as the service writes every JSON reply.
const std::string kTooMany = "{\"error\":\"Too many pending requests\"}\n";

// Counts occurrences of `what`; each search resumes one character after the previous match, so
// overlapping matches count too, e.g. "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One hostile request: the mend it hits, what to set up first, the request,
// the exact reply (or a test of it), and what to check afterwards.
struct Row {
    // Label printed in the trace so a failure can be traced to its row.
    const char* item;
    // Runs before the request; may be empty.
    std::function<void()> prepare;
    std::string method;
    std::string path;
    std::string body;
    // Whether the admin token goes with the request.
    bool withToken = false;
    int status = 200;
    // When empty, only the status and replyCheck are tested.
    std::string reply;                                    // exact body; empty: see replyCheck
    std::function<void(const Reply&)> replyCheck = {};   // for replies that hold fresh values
    // Runs after the reply is checked, to inspect files, stores or the audit log.
    std::function<void()> after = {};
};

class HostileRoutesTest : public RegistrationTest {
protected:
    // Rows lower the process-wide setup limit to 2; restoring kMaxPendingSetups here keeps that
    // lower limit from carrying into later tests.
    ~HostileRoutesTest() override { pendingServerRegistrations().setLimit(kMaxPendingSetups); }

    // Rows run in order and share service state, so a row may rely on what an earlier row left
    // behind; after each row the service must still answer /health with 200.
    void run(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            // The body is cut to 80 characters in the trace so rows with very large bodies, such
            // as the 100 000-byte ID, keep failure messages readable.
            SCOPED_TRACE(::testing::Message() << "item " << row.item << ": " << row.method << " " << row.path << " "
                                              << row.body.substr(0, 80));
            if (row.prepare) row.prepare();
            const Reply reply = send(row.method, row.path, row.body, row.withToken);
            EXPECT_EQ(reply.status, row.status) << reply.body;
            if (!row.reply.empty()) {
                EXPECT_EQ(reply.body, row.reply);
            }
            if (row.replyCheck) row.replyCheck(reply);
            if (row.after) row.after();
            const Reply health = send("GET", "/health");
            EXPECT_EQ(health.status, 200) << health.body;
        }
    }

    // A setup table holding `n` setups that expired a second ago, with no
    // timer to remove them.
    static void fillWithExpiredSetups(std::size_t n, TimePoint now) {
        // Entries go straight into the table through store, so no timer is scheduled to remove
        // them; only a sweep at setup time can.
        for (std::size_t i = 0; i < n; ++i) {
            auto entry = std::make_shared<PendingServerRegistration>();
            entry->Code = "old-" + std::to_string(i);
            // CreatedAt is one full setup lifetime before ExpiresAt, as a setup made the normal
            // way would have.
            entry->CreatedAt = now - kServerSetupLifetime - 1s;
            entry->ExpiresAt = now - 1s;
            pendingServerRegistrations().store(entry);
        }
    }
};

// A full setup table refuses new setups with 503 and leaves everything unchanged, expired entries
// do not count against the limit, and polling is never refused.
TEST_F(HostileRoutesTest, SetupAndPoll) {
    std::size_t timersBefore = 0;
    std::string auditBefore;
    // Empties the table, limits it to 2, fills it with two real setups, then records the timer
    // count and audit log so nothingChanged can compare against them.
    auto fullTable = [&] {
        pendingServerRegistrations().clear();
        pendingServerRegistrations().setLimit(2);
        setup();
        setup();
        timersBefore = clock_->pendingTimers();
        auditBefore = auditLog();
    };
    // A refused setup must add no table entry, no timer and no SERVER_SETUP_INIT line in the audit
    // log.
    auto nothingChanged = [&] {
        EXPECT_EQ(pendingServerRegistrations().size(), 2u);
        EXPECT_EQ(clock_->pendingTimers(), timersBefore);
        EXPECT_EQ(count(auditLog(), "SERVER_SETUP_INIT"), count(auditBefore, "SERVER_SETUP_INIT"));
    };
    const std::vector<Row> rows = {
        {"5: a setup past the bound", fullTable, "POST", "/api/server/setup", "{}", true, 503, kTooMany, {},
         nothingChanged},
        {"5: a setup past the bound, with an address", fullTable, "POST", "/api/server/setup",
         R"({"server_id": "s", "address": "10.0.0.1:22"})", true, 503, kTooMany, {}, nothingChanged},
        {"5: a table full of expired setups refuses no one",
         [&] {
             // The table is full of entries that have already expired, but the setup still
             // succeeds: the expired entries are swept to make room.
             pendingServerRegistrations().clear();
             pendingServerRegistrations().setLimit(2);
             fillWithExpiredSetups(2, clock_->now());
         },
         "POST", "/api/server/setup", "{}", true, 200, "",
         [](const Reply& reply) { EXPECT_EQ(reply.json()["success"], true); },
         [&] {
             // Only the new setup remains, and each swept entry left one SERVER_SETUP_EXPIRED
             // line.
             EXPECT_EQ(pendingServerRegistrations().size(), 1u);
             EXPECT_FALSE(pendingServerRegistrations().lookup("old-0"));
             EXPECT_EQ(count(auditLog(), "SERVER_SETUP_EXPIRED: Server setup expired code=old-"), 2u);
         }},
        {"5: a poll for a setup the bound swept out", nullptr, "POST", "/api/server/poll", R"({"code": "old-1"})",
         false, 200, "{\"status\":\"not_found\"}\n"},
        {"5: the poll is not refused by a full table", fullTable, "POST", "/api/server/poll", R"({"code": "nobody"})", false, 200, "{\"status\":\"not_found\"}\n"},
    };
    // The rows depend on their order: the old-1 poll relies on the sweep done by the row before
    // it.
    run(rows);
}

// Registration must still succeed when the token file is a symbolic link or holds damaged JSON,
// without writing through the link.
TEST_F(HostileRoutesTest, Registration) {
    const std::string elsewhere = "{\"servers\": {}}";
    std::string damaged;
    // Builds a server registration body whose device ID is 5000 plus the seed, so each seed gives
    // a different server.
    auto registration = [](std::uint8_t seed) {
        return json{{"proof", proofHex(seed)}, {"device_id", 5000 + seed}, {"type", "server"}}.dump();
    };
    const std::vector<Row> rows = {
        {"9: registering while a link stands in the token file's place",
         [&] {
             // The link's relative target is resolved from the token file's directory, two levels
             // up, to the elsewhere.json that the test reads back afterwards.
             writeFile("elsewhere.json", elsewhere);
             fs::create_directories(std::string(kTokenDirectory));
             fs::create_symlink("../../elsewhere.json", std::string(kTokenFile));
         },
         "POST", "/api/identity/register", registration(1), true, 200, "",
         [](const Reply& reply) { EXPECT_EQ(reply.json()["success"], true); },
         [&] {
             // The save was refused: the link and its target are as they were.
             EXPECT_TRUE(fs::is_symlink(std::string(kTokenFile)));
             // The registration replied success, yet the link's target keeps its original content.
             EXPECT_EQ(readFile("elsewhere.json"), elsewhere);
             // The link is removed so the next row starts without it.
             fs::remove(std::string(kTokenFile));
         }},
        {"2: registering after a damaged token file was moved aside",
         [&] {
             // The service's clock still reads 2026-01-02T03:04:05Z.
             damaged = "{\"servers\": {\"lost\": {\"pepper\": ";
             // Truncated JSON makes the file unparseable; clearing the stores and loading again
             // makes the service meet the damaged file as it would at startup.
             writeFile(std::string(kTokenFile), damaged);
             clearTokenStores();
             loadTokens(logger_);
         },
         "POST", "/api/identity/register", registration(2), true, 200, "",
         [](const Reply& reply) { EXPECT_EQ(reply.json()["success"], true); },
         [&] {
             // The damaged file is moved aside under a name that carries the service clock's time
             // in compact UTC form, and a fresh file with a servers object is written in its
             // place.
             EXPECT_EQ(readFile("data/zuv41/tokens.json.damaged-20260102T030405Z"), damaged);
             EXPECT_TRUE(json::parse(readFile(std::string(kTokenFile)))["servers"].is_object());
             EXPECT_NE(auditLog().find("TOKEN_FILE_DAMAGED: Token file moved aside to "
                                       "data/zuv41/tokens.json.damaged-20260102T030405Z - "),
                       std::string::npos);
         }},
    };
    run(rows);
}

// Heartbeat writes are limited to one per minute, odd server IDs get plain refusals, and
// store-token and bootstrap never write through a link in the token file's place.
TEST_F(HostileRoutesTest, Bootstrap) {
    const std::string serverID = [&] {
        Reply reply = registerServer(proofHex(9), 7000);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["identity"]["server_id"].get<std::string>();
    }();
    // A save replaces the token file with a new file, so a changed inode shows that a write
    // happened; if stat fails, the zeroed struct gives inode 0.
    auto inode = [] {
        struct stat info {};
        ::stat(std::string(kTokenFile).c_str(), &info);
        return info.st_ino;
    };
    ino_t before = 0;
    const std::string elsewhere = "keep me";
    // The NUL-suffixed ID and the 100 000-byte ID are valid JSON strings and fail only the lookup
    // (404); an array in place of the ID fails the request parse (400).
    const std::vector<Row> rows = {
        {"3: the first heartbeat is written", [&] { before = inode(); }, "POST", "/api/server/heartbeat",
         json{{"server_id", serverID}}.dump(), false, 200, "",
         [&](const Reply& reply) { EXPECT_EQ(reply.json()["status"], "ok"); },
         [&] { EXPECT_NE(inode(), before); }},
        {"3: a second one within the minute is not", [&] { before = inode(); }, "POST", "/api/server/heartbeat",
         json{{"server_id", serverID}}.dump(), false, 200, "",
         [&](const Reply& reply) { EXPECT_EQ(reply.json()["status"], "ok"); },
         [&] { EXPECT_EQ(inode(), before); }},
        {"3: a heartbeat for an ID with a NUL", nullptr, "POST", "/api/server/heartbeat",
         json{{"server_id", serverID + std::string(1, '\0')}}.dump(), false, 404,
         "{\"error\":\"Server not found\"}\n"},
        {"3: a heartbeat with an array for the ID", nullptr, "POST", "/api/server/heartbeat",
         R"({"server_id": ["a"]})", false, 400, "{\"error\":\"Invalid request\"}\n"},
        {"3: a heartbeat with a 100 000-byte ID", nullptr, "POST", "/api/server/heartbeat",
         json{{"server_id", std::string(100'000, 'x')}}.dump(), false, 404, "{\"error\":\"Server not found\"}\n"},
        {"9: storing a token while a link stands in the token file's place",
         [&] {
             // The real token file is removed first so that the link can take its name.
             writeFile("elsewhere.json", elsewhere);
             fs::remove(std::string(kTokenFile));
             fs::create_symlink("../../elsewhere.json", std::string(kTokenFile));
         },
         "POST", "/api/server/store-token", json{{"server_id", serverID}, {"bootstrap_token", "t"}}.dump(), true,
         200, "{\"success\":true}\n", {},
         [&] {
             // Store-token replied success, yet the link is still in place and its target
             // unchanged.
             EXPECT_TRUE(fs::is_symlink(std::string(kTokenFile)));
             EXPECT_EQ(readFile("elsewhere.json"), elsewhere);
         }},
        {"9: a bootstrap with the link still there", nullptr, "POST", "/api/server/bootstrap",
         json{{"server_id", serverID}, {"bootstrap_token", "t"}}.dump(), false, 200, "",
         [](const Reply& reply) { EXPECT_EQ(reply.json()["success"], true); },
         [&] { EXPECT_EQ(readFile("elsewhere.json"), elsewhere); }},
    };
    run(rows);
}

// The identity store's save, load and delete must act on a link itself and never on the file it
// points to.
TEST_F(HostileRoutesTest, IdentityStore) {
    core::Identity identity;
    identity.Type = "server";
    identity.Index = 1000;
    identity.DeviceID = 1000;
    identity.Fingerprint = "zoo-zone";
    identity.Version = 1;
    identity.ServerID = "abc";
    // 32 bytes of filler for the public key; the rows that use this identity are refused before
    // any key material matters.
    identity.Ed25519PublicKey = crypto::Bytes(32, 0x5A);
    json identityJson;
    to_json(identityJson, identity);
    const std::string victim = "precious";
    // Returns a prepare step; name is captured by value because the step runs after this call has
    // returned, while victim is a local that outlives run. From data/identities, "../victim"
    // resolves to data/victim.
    auto plantLink = [&](const std::string& name) {
        return [&, name] {
            writeFile("data/victim", victim);
            fs::create_directories("data/identities");
            fs::create_symlink("../victim", "data/identities/" + name);
        };
    };
    // The link's target must keep its content whatever the route did.
    auto victimUntouched = [&] { EXPECT_EQ(readFile("data/victim"), victim); };
    const std::vector<Row> rows = {
        {"9: saving over a link", plantLink("server_abc.enc.json"), "POST", "/api/identity/save",
         json{{"identity", identityJson}, {"passphrase", "p"}}.dump(), true, 500,
         "{\"error\":\"failed to write encrypted file: replace data/identities/server_abc.enc.json: is a symbolic "
         "link, not followed\"}\n",
         {},
         [&] {
             victimUntouched();
             // The refused save also left the link in place rather than replacing it.
             EXPECT_TRUE(fs::is_symlink("data/identities/server_abc.enc.json"));
         }},
        {"9: loading a link", plantLink("link.enc.json"), "POST", "/api/identity/load",
         R"({"filename": "link.enc.json", "passphrase": "p"})", true, 500,
         "{\"error\":\"failed to read encrypted file: open data/identities/link.enc.json: is a symbolic link, not "
         "followed\"}\n",
         {}, victimUntouched},
        {"9: deleting a link removes the link only", nullptr, "POST", "/api/identity/delete?filename=link.enc.json",
         "", true, 200, "{\"success\":true}\n", {},
         [&] {
             victimUntouched();
             // symlink_status inspects the link itself, so this shows the link is gone without
             // checking what it pointed to.
             EXPECT_FALSE(fs::exists(fs::symlink_status("data/identities/link.enc.json")));
         }},
    };
    // The delete row reuses the link planted by the load row above it.
    run(rows);
}

}  // namespace
}  // namespace zuv41::web::registration
