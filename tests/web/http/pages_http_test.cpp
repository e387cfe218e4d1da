// The main page and the static files over real HTTP on 127.0.0.1, from the
// built-in file set and in development mode.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/frame_support.hpp"
#include "web/http/frontend_files.hpp"
#include "web/http/pages.hpp"

namespace zuv41::web::http {
namespace {

using testing::kToken;
using testing::loopbackConfig;
using testing::ScratchDirectory;

// A server with the pages installed, on a port the system chooses.
class PagesServer {
public:
    // Setup happens in a fixed order before anything is served. Output, address source, config,
    // token and pages go onto the server first. Then serve() starts on its own thread. Last, the
    // constructor waits until the server listens and keeps the port it reports, so clients made
    // afterwards reach a live socket.
    explicit PagesServer(const FileSet& files, bool devMode = false, const audit::Logger* logger = nullptr)
        : server_(NewServer(files, devMode, logger)) {
        // The server writes into out_ and err_. These are declared above server_, so they are
        // built before it and destroyed after it.
        server_->setOutput(out_, err_);
        // An empty list of local addresses keeps the test independent of the host's network
        // interfaces.
        server_->setLocalIPsSource([] { return std::vector<std::string>{}; });
        server_->SetConfig(loopbackConfig());
        server_->SetToken(kToken);
        installPages(*server_);
        // serve() blocks until stop() is called, and its result is stored in status_.
        thread_ = std::thread([this] { status_ = server_->serve(); });
        port_ = server_->waitUntilListening();
    }
    // stop() has to come before join(), because the thread only finishes once serve() returns.
    ~PagesServer() {
        server_->stop();
        thread_.join();
    }
    // Copies are refused because the serving thread's lambda holds this object's address.
    PagesServer(const PagesServer&) = delete;
    PagesServer& operator=(const PagesServer&) = delete;

    TestClient client() const { return TestClient("127.0.0.1", port_); }
    int port() const { return port_; }

private:
    std::ostringstream out_;
    std::ostringstream err_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    Status status_;
    // Holds -1 until waitUntilListening() reports the real port.
    int port_ = -1;
};

// Looks a page file up in the built-in set by its full key: the frontend folder prefix followed by
// the name, e.g. kFrontendFolder + "zuv.css". Served bodies are compared against this.
std::string builtin(std::string_view name) {
    return std::string(BuiltinFrontend().at(std::string(kFrontendFolder) + std::string(name)));
}

// Parent folders are created first so nested names such as sub/extra.svg can be written. Binary
// mode writes the text byte for byte.
void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Without a token, every {{...}} placeholder must be filled and the token field left empty. The
// whole page must equal fillIndexPlaceholders applied to the built-in zuv.html with an empty
// token.
TEST(PagesIndex, FillsThePlaceholdersAndGivesTheTokenOnlyToItsHolder) {
    ScratchDirectory scratch;
    PagesServer running(BuiltinFrontend());
    auto client = running.client();

    auto plain = client.get("/");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->header("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = plain->body;
    EXPECT_EQ(page.find("{{"), std::string::npos) << "a placeholder was left";
    EXPECT_EQ(page.find(kToken), std::string::npos);
    EXPECT_NE(page.find("\"token\": \"\""), std::string::npos);
    EXPECT_NE(page.find("\"version\": \"2.0.0\""), std::string::npos);
    EXPECT_NE(page.find(">v2.0.0</div>"), std::string::npos) << "version badge";
    EXPECT_NE(page.find("\"allowedChars\": \"" + std::string(kAllowedChars) + "\""), std::string::npos);
    EXPECT_NE(page.find("\"timezones\": \"" + std::string(kTimezones) + "\""), std::string::npos);
    EXPECT_EQ(page, fillIndexPlaceholders(builtin("zuv.html"), ""));

    struct Case {
        std::string target;
        std::string header;
        bool tokenShown;
    };
    // The token is accepted from the query or from the X-Access-Token header, and a token missing
    // its first character is refused. The last row shows that a wrong query token wins over a
    // correct header, so the query value is the one checked when present.
    const std::vector<Case> cases = {
        {"/?token=" + kToken, "", true},
        {"/", kToken, true},
        {"/?token=" + kToken.substr(1), "", false},
        {"/?token=wrong", kToken, false},
    };
    for (const auto& c : cases) {
        Headers headers;
        if (!c.header.empty()) headers.emplace("X-Access-Token", c.header);
        auto res = client.get(c.target.c_str(), headers);
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, 200) << c.target;
        EXPECT_EQ(res->body.find("\"token\": \"" + kToken + "\"") != std::string::npos, c.tokenShown) << c.target;
        // Beyond the token field, the raw token must appear nowhere in the body when it is not
        // granted.
        EXPECT_EQ(res->body.find(kToken) != std::string::npos, c.tokenShown) << c.target;
    }
}

// A POST and a PUT to / both get the page. The audit log must name neither method and must hold
// exactly two GET events, one per request.
TEST(PagesIndex, AnyMethodIsServedAndAuditedAsGet) {
    ScratchDirectory scratch;
    audit::Logger logger = audit::NewLogger(true);
    PagesServer running(BuiltinFrontend(), false, &logger);
    auto client = running.client();

    auto posted = client.post("/", "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, fillIndexPlaceholders(builtin("zuv.html"), ""));
    auto put = client.put("/", "", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);

    const std::string log = scratch.auditLog();
    EXPECT_EQ(log.find("POST"), std::string::npos) << log;
    EXPECT_EQ(log.find("PUT"), std::string::npos) << log;
    std::size_t events = 0;
    // Moving one past each match lets find() reach the next event instead of the same one again.
    for (std::size_t at = 0; (at = log.find("API: GET / from 127.0.0.1 - Status: 200\n", at)) != std::string::npos;
         ++at) {
        ++events;
    }
    EXPECT_EQ(events, 2u) << log;
}

// Names the built-in set holds, such as zuv.html, are not routes of their own. They get the
// plain-text 404 with nosniff, and no audit event is written for them.
TEST(PagesIndex, PathsNoRouteClaimsGetThePlainNotFound) {
    ScratchDirectory scratch;
    audit::Logger logger = audit::NewLogger(true);
    PagesServer running(BuiltinFrontend(), false, &logger);
    auto client = running.client();
    for (const char* path : {"/index.html", "/zuv.html", "/api/identity/", "/nothing/here"}) {
        auto res = client.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body, "404 page not found\n") << path;
        EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8") << path;
        EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff") << path;
    }
    EXPECT_EQ(scratch.auditLog().find("API:"), std::string::npos) << "only the page itself is audited";
}

// Each file comes back byte for byte with a type chosen by its suffix. HTML under /static/ is sent
// as text/plain, so a stored template is returned unrendered there.
TEST(PagesStatic, ServesFilesWithTheirTypesByExactName) {
    ScratchDirectory scratch;
    PagesServer running(BuiltinFrontend());
    auto client = running.client();

    struct Case {
        std::string path;
        std::string type;
        std::string file;
    };
    const std::vector<Case> served = {
        {"/static/zuv.css", "text/css", "zuv.css"},
        {"/static/auth.css", "text/css", "auth.css"},
        {"/static/zuv.js", "application/javascript", "zuv.js"},
        {"/static/qrcode.js", "application/javascript", "qrcode.js"},
        {"/static/register-identity.js", "application/javascript", "register-identity.js"},
        {"/static/register-server.js", "application/javascript", "register-server.js"},
        {"/static/zuv.html", "text/plain", "zuv.html"},
        {"/static/verify.html", "text/plain", "verify.html"},
        {"/static/fonts/syne-latin-700-normal.woff2", "font/woff2", "fonts/syne-latin-700-normal.woff2"},
        {"/static/fonts/ibm-plex-mono-latin-400-normal.woff2", "font/woff2",
         "fonts/ibm-plex-mono-latin-400-normal.woff2"},
    };
    for (const auto& c : served) {
        auto res = client.get(c.path.c_str());
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(res->body, builtin(c.file)) << c.path;
    }
    // Served as it is stored: the placeholders stay.
    EXPECT_NE(client.get("/static/zuv.html")->body.find("{{TOKEN}}"), std::string::npos);

    // Names differing only in case, folder names with and without a slash, unknown files and an
    // encoded .. must not resolve to any file.
    for (const char* path : {"/static/ZUV.CSS", "/static/Zuv.css", "/static/", "/static/fonts/", "/static/fonts",
                             "/static/missing.js", "/static/zuv.css.map", "/static/%2e%2e/zuv.css"}) {
        // A fresh client is used per path. When the router answers 301, the Location is requested
        // once by hand, and that target must also give 404.
        TestClient noFollow("127.0.0.1", running.port());
        auto res = noFollow.get(path);
        ASSERT_TRUE(res) << path;
        if (res->status == 301) {
            // The router cleans the path first; what it points to is still no file.
            auto followed = noFollow.get(res->header("Location").c_str());
            ASSERT_TRUE(followed) << path;
            EXPECT_EQ(followed->status, 404) << path << " -> " << res->header("Location");
            continue;
        }
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body, "404 page not found\n") << path;
    }
}

// Matching is by exact, case-sensitive suffix. a.CSS, a.woff and a bare css all get text/plain, as
// do HTML and any suffix not in the table.
TEST(PagesStatic, ContentTypesBySuffix) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.css", "text/css"},       {"a.js", "application/javascript"}, {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},     {"a.jpeg", "image/jpeg"},          {"a.svg", "image/svg+xml"},
        {"a.woff2", "font/woff2"},   {"a.html", "text/plain"},          {"a.CSS", "text/plain"},
        {"a.woff", "text/plain"},    {"css", "text/plain"},             {"a.json", "text/plain"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(staticContentType(name), type) << name;
}

// In development mode, files are read from kFrontendDevFolder under the working directory on each
// request instead of from the built-in set.
TEST(PagesDevMode, ReadsTheFolderOnEveryRequest) {
    ScratchDirectory scratch;
    const std::filesystem::path folder = std::filesystem::current_path() / kFrontendDevFolder;
    writeFile(folder / "zuv.html", "<p>{{VERSION}} {{TOKEN}}</p>");
    writeFile(folder / "zuv.css", "p{}");
    writeFile(folder / "sub/extra.svg", "<svg/>");
    writeFile(folder.parent_path() / "secret.txt", "outside");
    PagesServer running(BuiltinFrontend(), true);
    auto client = running.client();

    // Placeholders in the folder's zuv.html are filled just as in the built-in page: 2.0.0 for the
    // version, and the token taken from the query.
    EXPECT_EQ(client.get(("/?token=" + kToken).c_str())->body, "<p>2.0.0 " + kToken + "</p>");
    // A rewrite of the file without a restart shows up on the next request.
    writeFile(folder / "zuv.html", "<p>edited</p>");
    EXPECT_EQ(client.get("/")->body, "<p>edited</p>");

    auto css = client.get("/static/zuv.css");
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->body, "p{}");
    auto svg = client.get("/static/sub/extra.svg");
    EXPECT_EQ(svg->status, 200);
    EXPECT_EQ(svg->header("Content-Type"), "image/svg+xml");
    // A folder gives 404 with or without a trailing slash.
    EXPECT_EQ(client.get("/static/sub")->status, 404) << "a folder is no file";
    EXPECT_EQ(client.get("/static/sub/")->status, 404) << "a folder is no file";
    // auth.css exists in the built-in set, yet a name missing from the dev folder gives 404 here
    // instead of falling back.
    EXPECT_EQ(client.get("/static/auth.css")->status, 404) << "not in the folder, not taken from the built-in set";
    // Files copied in from packages are not in the folder: they still come from the built-in set.
    auto font = client.get("/static/fonts/syne-latin-800-normal.woff2");
    EXPECT_EQ(font->status, 200);
    EXPECT_EQ(font->body, builtin("fonts/syne-latin-800-normal.woff2"));
}

// The handler itself keeps names inside the folder, whatever reaches it.
TEST(PagesDevMode, StaticNamesNeverLeaveTheFolder) {
    ScratchDirectory scratch;
    const std::filesystem::path folder = std::filesystem::current_path() / kFrontendDevFolder;
    writeFile(folder / "zuv.css", "p{}");
    writeFile(folder.parent_path() / "secret.txt", "outside");
    // An absolute file outside the folder. The doubled slash after /static/ would name it if the
    // rest were joined on as an absolute path.
    writeFile("/tmp/zuv41-pages-absolute.txt", "absolute");
    auto server = NewServer(BuiltinFrontend(), true, nullptr);
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL in zuv.css\0.js; a plain literal would end at that byte.
    for (const std::string& path : {"/static/../secret.txt"s, "/static/./../secret.txt"s,
                                    "/static//tmp/zuv41-pages-absolute.txt"s, "/static/a/../../secret.txt"s,
                                    "/static/zuv.css/.."s, "/static/zuv.css\0.js"s, "/static/..\\secret.txt"s}) {
        Request req;
        req.path = path;
        Response res;
        handleStatic(*server, req, res);
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body, "404 page not found\n") << path;
    }
    std::filesystem::remove("/tmp/zuv41-pages-absolute.txt");
    // A good name through the same handler still gives 200, which shows the 404s above come from
    // the names and not from the setup.
    Request ok;
    ok.path = "/static/zuv.css";
    Response res;
    handleStatic(*server, ok, res);
    EXPECT_EQ(res.status, 200);
}

// With dev mode on and no folder, / answers 500 with the open error in a plain-text body, and no
// audit event is written.
TEST(PagesDevMode, MissingPageFolderFailsTheMainPage) {
    ScratchDirectory scratch;  // a working directory without cmd/zuv41/frontend
    audit::Logger logger = audit::NewLogger(true);
    PagesServer running(BuiltinFrontend(), true, &logger);
    auto res = running.client().get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Failed to load UI: open cmd/zuv41/frontend/zuv.html: no such file or directory\n");
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(scratch.auditLog().find("API:"), std::string::npos) << "no page, no event";
}

}  // namespace
}  // namespace zuv41::web::http
