// The identity store API over real HTTP on 127.0.0.1, on the routes of the
// service's own route table.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity.hpp"
#include "tests/web/frame_support.hpp"
#include "web/store/identity_store_api.hpp"

namespace zuv41::web::store {
namespace {

namespace fs = std::filesystem;
using testing::kToken;
using testing::RunningServer;
using testing::ScratchDirectory;

// Fixed identity used by every test. Saving it is expected to give the file name
// server_abc.enc.json, matching its Type "server" and ServerID "abc". SaveRefusalsInOrder shows
// that the server_id member feeds the file name.
core::Identity serverIdentity() {
    core::Identity id;
    id.Type = "server";
    id.Index = 1000;
    id.DeviceID = 1000;
    id.DeviceName = "able-acid.about-above.yorv";
    id.Fingerprint = "zoo-zone-youth-year";
    id.Version = 1;
    id.ServerID = "abc";
    id.Ed25519PublicKey = crypto::Bytes(32, 0x5A);
    id.CreatedAt = 1700000123;
    return id;
}

// Serialises through the same to_json the store reads, so request bodies carry the store's own
// member names, such as server_id.
nlohmann::json identityJson(const core::Identity& id) {
    nlohmann::json j;
    to_json(j, id);
    return j;
}

// One answer as received. status stays 0 and body stays empty when the request never got a
// response, and json() throws on a body that is not JSON.
struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class IdentityStoreAPITest : public ::testing::Test {
protected:
    // Adds the fixture token as a query parameter, joined with '?' or '&':
    // "/api/identity/delete?filename=x" becomes "...?filename=x&token=...". Every answer must be
    // application/json ending in a line feed. A transport failure yields an empty Reply.
    Reply post(const std::string& path, const std::string& body, bool withToken = true) {
        auto client = running_.client();
        const std::string target = withToken ? path + (path.find('?') == std::string::npos ? "?" : "&") +
                                                   "token=" + kToken
                                             : path;
        auto res = client.post(target, body, "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->header("Content-Type"), "application/json") << path;
        EXPECT_TRUE(res->body.ends_with("\n")) << path;
        return {res->status, res->body};
    }
    // The filename in a save body is ignored by the store, so only identity and passphrase matter
    // here.
    Reply save(const nlohmann::json& body) { return post("/api/identity/save", body.dump()); }
    Reply load(const std::string& filename, const std::string& passphrase) {
        return post("/api/identity/load", nlohmann::json{{"filename", filename}, {"passphrase", passphrase}}.dump());
    }
    // List takes no input, so the body is empty.
    Reply list() { return post("/api/identity/list", ""); }
    // Takes the raw query, so tests can send it empty, repeated, or with percent-encoded
    // characters.
    Reply remove(const std::string& query) { return post("/api/identity/delete?" + query, ""); }

    // The single shape every refusal is compared against: {"error": text}.
    static nlohmann::json error(std::string_view text) { return nlohmann::json{{"error", text}}; }

    // Declared before running_, so it is built before the server and outlives it. The tests reach
    // the store through relative paths under data.
    ScratchDirectory scratch_;
    RunningServer running_;
};

// Saving twice gives the same name, and the listing still shows one file. So a save replaces the
// file named after the identity rather than adding a second one.
TEST_F(IdentityStoreAPITest, SaveListLoadDelete) {
    const auto id = serverIdentity();
    // The request's filename is not used; the store names the file.
    auto saved = save({{"identity", identityJson(id)}, {"passphrase", "pass phrase"}, {"filename", "mine.json"}});
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, "{\"success\":true,\"filename\":\"server_abc.enc.json\"}\n");
    EXPECT_EQ(save({{"identity", identityJson(id)}, {"passphrase", "pass phrase"}}).json()["filename"],
              "server_abc.enc.json");
    // The store directory must be 0700 and each identity file 0600.
    EXPECT_EQ(fs::status(kIdentityStoreDir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status("data/identities/server_abc.enc.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    auto listed = list();
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.json(), (nlohmann::json{{"identities", {"server_abc.enc.json"}}}));

    auto loaded = load("server_abc.enc.json", "pass phrase");
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    core::Identity back;
    from_json(loaded.json(), back);
    EXPECT_EQ(back, id);

    // A wrong passphrase is a 500 carrying the cipher's authentication failure, not a 401.
    auto wrong = load("server_abc.enc.json", "another phrase");
    EXPECT_EQ(wrong.status, 500);
    EXPECT_EQ(wrong.json(), error("decryption failed (wrong passphrase?): aes-256-gcm: authentication failed"));

    auto deleted = remove("filename=server_abc.enc.json");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "{\"success\":true}\n");
    auto again = remove("filename=server_abc.enc.json");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json(), error("Identity not found"));

    // With no files left the list is null rather than an empty array.
    auto empty = list();
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"identities\":null}\n");
}

// A missing token and a wrong 64-character token are both refused on every route. The final check
// shows refusal comes before the store directory is created.
TEST_F(IdentityStoreAPITest, EveryRouteWantsTheToken) {
    for (const char* path : {"/api/identity/save", "/api/identity/load", "/api/identity/list",
                             "/api/identity/delete?filename=x.enc.json"}) {
        auto missing = post(path, "{}", false);
        EXPECT_EQ(missing.status, 401) << path;
        EXPECT_EQ(missing.json(), error("Unauthorized")) << path;
        // Builds the query by hand with a token of 64 'f' characters. withToken is false so post
        // does not add the real token.
        auto wrong = post(std::string(path) + (std::string_view(path).find('?') == std::string_view::npos ? "?" : "&") +
                              "token=" + std::string(64, 'f'),
                          "{}", false);
        EXPECT_EQ(wrong.status, 401) << path;
    }
    EXPECT_FALSE(fs::exists("data")) << "a refused request opened the store";
}

// The request carries no token but an otherwise valid save body, so a missing token is the only
// reason left to refuse.
TEST_F(IdentityStoreAPITest, HandlersTestTheTokenThemselves) {
    // Called directly, past any guard.
    Request req;
    req.body = R"({"identity": {"type": "server", "server_id": "abc"}, "passphrase": "p"})";
    for (auto handler : {handleSaveIdentity, handleLoadIdentity, handleListIdentities, handleDeleteIdentity}) {
        Response res;
        handler(running_.server(), req, res);
        EXPECT_EQ(res.status, 401);
        EXPECT_EQ(res.body, "{\"error\":\"Unauthorized\"}\n");
    }
    EXPECT_FALSE(fs::exists("data"));
}

// The cases are ordered by which check fires first. {"identity": null, "passphrase": ""} reports
// Missing identity, so identity is checked before passphrase. A non-string passphrase such as 5 is
// Invalid request, while "" is Missing passphrase.
TEST_F(IdentityStoreAPITest, SaveRefusalsInOrder) {
    const auto id = identityJson(serverIdentity());
    auto badServer = identityJson(serverIdentity());
    badServer["server_id"] = "../../escape";
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", 400, "Invalid request"},
        {"{not json", 400, "Invalid request"},
        {"[1]", 400, "Invalid request"},
        {R"({"identity": {"index": "one"}, "passphrase": "p"})", 400, "Invalid request"},
        {R"({"identity": "abc", "passphrase": "p"})", 400, "Invalid request"},
        {nlohmann::json{{"identity", id}, {"passphrase", 5}}.dump(), 400, "Invalid request"},
        {R"({})", 400, "Missing identity"},
        {R"({"identity": null, "passphrase": ""})", 400, "Missing identity"},
        {nlohmann::json{{"identity", id}}.dump(), 400, "Missing passphrase"},
        {nlohmann::json{{"identity", id}, {"passphrase", ""}}.dump(), 400, "Missing passphrase"},
        {nlohmann::json{{"identity", badServer}, {"passphrase", "p"}}.dump(), 400, "Invalid filename"},
    };
    for (const auto& c : cases) {
        auto reply = post("/api/identity/save", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json(), error(c.error)) << c.body;
    }
    // Only the request that reached the store created its directory, and
    // nothing was written.
    EXPECT_TRUE(fs::is_empty(kIdentityStoreDir));
    EXPECT_EQ(std::distance(fs::directory_iterator("data"), fs::directory_iterator()), 1);
}

// Decoys sit where "../x" and "a/b" would resolve, so a traversal that got through would read or
// delete them.
TEST_F(IdentityStoreAPITest, LoadAndDeleteRefusals) {
    // Identity files where "../x" and "a/b" would lead stay untouched.
    fs::create_directories("data/identities/a");
    ASSERT_EQ(save({{"identity", identityJson(serverIdentity())}, {"passphrase", "p"}}).status, 200);
    fs::copy_file("data/identities/server_abc.enc.json", "data/x");
    fs::copy_file("data/identities/server_abc.enc.json", "data/identities/a/b");

    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Member names match regardless of case: "FileName" and "PASSPHRASE" are accepted and reach
    // the filename check, which refuses "server..abc". A missing file is a 500 with the read
    // error, not a 404.
    const std::vector<Case> loads = {
        {"", 400, "Invalid request"},
        {R"({"filename": 7, "passphrase": "p"})", 400, "Invalid request"},
        {R"({})", 400, "Missing filename"},
        {R"({"filename": "", "passphrase": ""})", 400, "Missing filename"},
        {R"({"filename": "x.enc.json"})", 400, "Missing passphrase"},
        {R"({"filename": "../x", "passphrase": "p"})", 400, "Invalid filename"},
        {R"({"filename": "a/b", "passphrase": "p"})", 400, "Invalid filename"},
        {R"({"FileName": "server..abc", "PASSPHRASE": "p"})", 400, "Invalid filename"},
        {R"({"filename": "missing.enc.json", "passphrase": "p"})", 500,
         "failed to read encrypted file: open data/identities/missing.enc.json: no such file or directory"},
    };
    for (const auto& c : loads) {
        auto reply = post("/api/identity/load", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json(), error(c.error)) << c.body;
    }

    // The query is percent-decoded, so %2F arrives as '/' and is refused. A missing file is 404,
    // but a directory name like "a" fails on open with 500.
    const std::vector<Case> deletes = {
        {"", 400, "Missing filename"},
        {"filename=", 400, "Missing filename"},
        {"filename=..%2Fx", 400, "Invalid filename"},
        {"filename=a%2Fb", 400, "Invalid filename"},
        {"filename=missing.enc.json", 404, "Identity not found"},
        {"filename=a", 500, "open data/identities/a: is a directory"},
    };
    for (const auto& c : deletes) {
        auto reply = remove(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json(), error(c.error)) << c.body;
    }
    // Both decoys survive, and the real file still loads after all the refusals.
    EXPECT_TRUE(fs::exists("data/x"));
    EXPECT_TRUE(fs::exists("data/identities/a/b"));
    EXPECT_EQ(load("server_abc.enc.json", "p").status, 200);

    // Delete takes any plain name in the directory, and the first value.
    std::ofstream("data/identities/notes.txt") << "text";
    // With the filename given twice only the first value counts. Any plain name in the store
    // directory may be deleted, not only .enc.json files.
    EXPECT_EQ(remove("filename=notes.txt&filename=server_abc.enc.json").status, 200);
    EXPECT_FALSE(fs::exists("data/identities/notes.txt"));
    EXPECT_TRUE(fs::exists("data/identities/server_abc.enc.json"));
}

// A regular file at "data" keeps the store directory from being created. All four routes then
// answer the same 500, even load, list and delete.
TEST_F(IdentityStoreAPITest, StoreThatCannotBeOpenedAnswers500) {
    std::ofstream("data") << "not a directory";
    // All four requests run, left to right, before any reply is checked.
    for (const auto& reply :
         {save({{"identity", identityJson(serverIdentity())}, {"passphrase", "p"}}), load("x.enc.json", "p"), list(),
          remove("filename=x.enc.json")}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.json(), error("Failed to create identity store"));
    }
}

}  // namespace
}  // namespace zuv41::web::store
