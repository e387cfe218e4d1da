// The built-in page file set, the page templates and the error page.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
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

using testing::ScratchDirectory;

// The on-disk frontend folder, found through ZUV41_SOURCE_DIR, against which the embedded files
// are compared.
const std::filesystem::path kSourceFolder = std::filesystem::path(ZUV41_SOURCE_DIR) / "cmd/zuv41/frontend";

// Reads in binary so the comparison is byte for byte; a file that cannot be opened yields an empty
// string, not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// at() throws for a name missing from the built-in set, so a missing page fails the test instead
// of comparing against an empty string.
std::string builtin(std::string_view name) {
    return std::string(BuiltinFrontend().at(std::string(kFrontendFolder) + std::string(name)));
}

TEST(PagesFiles, TheBuiltInSetHoldsThePageFilesAsTheyAre) {
    const FileSet& files = BuiltinFrontend();
    for (const char* name : {"zuv.html", "zuv.js", "zuv.css", "auth.css", "verify.html", "register-identity.html",
                             "register-server.html", "register-identity.js", "register-server.js", "qrcode.js"}) {
        EXPECT_TRUE(files.contains(std::string(kFrontendFolder) + name)) << name;
    }
    // The server registration page is served from the same bytes as the identity one.
    EXPECT_EQ(builtin("register-server.html"), builtin("register-identity.html"));

    // Every file of the folder is embedded byte for byte; nothing else but
    // what was copied in from packages.
    std::size_t own = 0;
    for (const auto& file : frontendFileTable()) {
        // Vendored files come from packages and have no copy in the source folder, so only the
        // others are compared with disk.
        if (file.vendored) continue;
        ++own;
        EXPECT_EQ(std::string(*file.bytes), readFile(kSourceFolder / file.name)) << file.name;
    }
    std::size_t onDisk = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceFolder)) {
        onDisk += entry.is_regular_file();
    }
    // The recursive walk counts files in subfolders too; equal counts plus the byte checks mean
    // every file of the folder is embedded.
    EXPECT_EQ(own, onDisk);

    // Both faces in the weights the style sheets name, as WOFF2.
    for (const char* font : {"ibm-plex-mono-latin-400-normal", "ibm-plex-mono-latin-600-normal",
                             "ibm-plex-mono-latin-700-normal", "syne-latin-600-normal", "syne-latin-700-normal",
                             "syne-latin-800-normal"}) {
        const std::string name = std::string("fonts/") + font + ".woff2";
        ASSERT_TRUE(files.contains(std::string(kFrontendFolder) + name)) << name;
        // Each WOFF2 file starts with the "wOF2" signature.
        EXPECT_TRUE(builtin(name).starts_with("wOF2")) << name;
        EXPECT_TRUE(isVendoredFrontendFile(name)) << name;
        for (const char* sheet : {"zuv.css", "auth.css"}) {
            // Both style sheets must name every face by its /static/ URL.
            EXPECT_NE(builtin(sheet).find("url(/static/" + name + ")"), std::string::npos) << sheet << " " << name;
        }
    }
    EXPECT_NE(builtin("qrcode.js").find("var qrcode = function"), std::string::npos);
    EXPECT_FALSE(isVendoredFrontendFile("zuv.css"));
}

// The pages load nothing from another host: every URL a style sheet or a
// page fetches is one of ours (or inline data).
TEST(PagesFiles, PagesLoadOnlyTheirOwnFiles) {
    for (const char* name : {"zuv.html", "zuv.css", "auth.css", "verify.html", "register-identity.html"}) {
        const std::string text = builtin(name);
        std::size_t seen = 0;
        for (std::string_view opener : {"url(", "src=", "href="}) {
            for (auto at = text.find(opener); at != std::string::npos; at = text.find(opener, at + 1)) {
                std::size_t start = at + opener.size();
                while (start < text.size() && (text[start] == '"' || text[start] == '\'')) ++start;
                // The URL runs from after any opening quotes to the first quote, parenthesis,
                // space or newline: url("/static/fonts/a.woff2") gives /static/fonts/a.woff2.
                const std::string url = text.substr(start, text.find_first_of("\"') \n", start) - start);
                EXPECT_TRUE(url.starts_with("/static/") || url.starts_with("data:")) << name << ": " << url;
                ++seen;
            }
        }
        // At least one URL must be found, so a file whose references changed form cannot pass with
        // nothing checked.
        EXPECT_GT(seen, 0u) << name;
        EXPECT_EQ(text.find("@import"), std::string::npos) << name;
    }
}

TEST(PagesTemplates, BuiltInTemplatesRenderWithHostileValues) {
    TemplateSet set;
    const FileSet& files = BuiltinFrontend();
    // The reader is given the built-in set with false; the load test below passes true with an
    // empty set, and its reads then come from the folder on disk.
    ASSERT_TRUE(set.load([&](std::string_view name) { return readFrontendFile(files, false, name); }));

    // The value closes a script element and opens a new one, then breaks out of a quoted
    // attribute.
    const std::string hostile = "</script><script>alert(1)</script>\" onmouseover=\"x";
    TemplateData verify = {{"Code", hostile},       {"User", hostile},      {"ServerAddr", hostile},
                           {"ServerID", hostile},   {"ExpiresIn", "300"},   {"BaseURL", "javascript:alert(1)"},
                           {"Version", "2.0.0"}};
    auto page = set.render(kVerifyTemplate, verify);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->find("<script>alert"), std::string::npos);
    EXPECT_EQ(page->find("\" onmouseover"), std::string::npos);
    // The value must appear escaped: < and > as &lt; and &gt;, the double quote as &#34;.
    EXPECT_NE(page->find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34; onmouseover=&#34;x"),
              std::string::npos);
    // ExpiresIn is printed as seconds with an "s" suffix.
    EXPECT_NE(page->find(">300s<"), std::string::npos);

    TemplateData reg = {{"Code", "c0de"},          {"Identifier", hostile},     {"ExpiresIn", "300"},
                        {"BaseURL", "http://x"},   {"Version", "2.0.0"},        {"UserRangeMin", "1"},
                        {"UserRangeMax", "999"},   {"DeviceRangeMin", "1000"},  {"DeviceRangeMax", "9999999"}};
    for (auto name : {kIdentityRegisterTemplate, kServerRegisterTemplate}) {
        // "server" selects the device ID field with the device range; any other Type, even markup,
        // selects the identity index field and is printed escaped.
        reg["Type"] = "server";
        auto server = set.render(name, reg);
        ASSERT_TRUE(server) << server.error().message;
        EXPECT_NE(server->find("Device ID (7 digits: 0001000 - 9999999)"), std::string::npos);
        EXPECT_NE(server->find("min=\"1000\" max=\"9999999\" value=\"1000\""), std::string::npos);
        EXPECT_EQ(server->find("Identity Index"), std::string::npos);
        EXPECT_EQ(server->find("<script>alert"), std::string::npos);

        reg["Type"] = "<b>user</b>";
        auto user = set.render(name, reg);
        ASSERT_TRUE(user) << user.error().message;
        EXPECT_NE(user->find("Identity Index (3 digits: 001 - 999)"), std::string::npos);
        EXPECT_NE(user->find("min=\"1\" max=\"999\" value=\"1\""), std::string::npos);
        EXPECT_NE(user->find("&lt;b&gt;user&lt;/b&gt;"), std::string::npos);
    }
    // An unknown template name renders to an error, not an empty page.
    EXPECT_FALSE(set.render("nope", reg));
}

// The first load decides for the life of the set: a missing file fails it
// with the file's name, and later calls neither read again nor retry.
TEST(PagesTemplates, LoadRunsOnceAndKeepsItsOutcome) {
    ScratchDirectory scratch;
    // Only verify.html is written, so a load reads it, then fails on register-server.html.
    const std::filesystem::path folder = std::filesystem::current_path() / kFrontendDevFolder;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "verify.html") << builtin("verify.html");

    TemplateSet set;
    std::atomic<int> reads{0};
    const FileSet empty;
    auto reader = [&](std::string_view name) {
        ++reads;
        return readFrontendFile(empty, true, name);
    };
    const std::string expected =
        "failed to load register-server.html: open cmd/zuv41/frontend/register-server.html: no such file or directory";

    std::vector<std::thread> threads;
    // All four threads start load together, so one of them does the reading while the others get
    // the same outcome.
    std::latch start(4);
    std::vector<Status> outcomes(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            outcomes[i] = set.load(reader);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, expected);
    }
    // Two reads in all across four threads: loading stops at the first missing file, so
    // register-identity.html is never read.
    EXPECT_EQ(reads.load(), 2) << "verify.html, then register-server.html, once";

    // The files appear: still the first outcome.
    std::ofstream(folder / "register-server.html") << builtin("register-server.html");
    std::ofstream(folder / "register-identity.html") << builtin("register-identity.html");
    auto again = set.load(reader);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, expected);
    EXPECT_EQ(reads.load(), 2);
    // A set whose load failed renders nothing, not even the verify template it did read.
    EXPECT_FALSE(set.render(kVerifyTemplate, {}));

    // A fresh set over the same folder loads.
    TemplateSet fresh;
    // A new set reads all three files again and succeeds now that they exist.
    EXPECT_TRUE(fresh.load(reader));

    // Each file's own error text, in reading order.
    for (const char* name : {"verify.html", "register-server.html", "register-identity.html"}) {
        TemplateSet missing;
        auto st = missing.load([&](std::string_view file) -> Result<std::string> {
            // Each file's error is prefixed with "failed to load <name>: ", so the failing file
            // can be told from the message.
            if (file == name) return fail("gone");
            return builtin(file);
        });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, std::string("failed to load ") + name + ": gone");
    }
}

TEST(PagesTemplates, ProcessWideSetLoadsFromTheServersFiles) {
    auto server = NewServer(BuiltinFrontend(), false, nullptr);
    ASSERT_TRUE(loadTemplates(*server));
    // A second load on the same server succeeds as well.
    ASSERT_TRUE(loadTemplates(*server));
    // Fields left out of the data (ServerID, BaseURL, Version) do not stop the page from
    // rendering.
    auto page = renderTemplate(kVerifyTemplate, {{"Code", "abc"}, {"User", "u"}, {"ServerAddr", "s"}, {"ExpiresIn", "5"}});
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_NE(page->find("id=\"code\">abc<"), std::string::npos);
}

TEST(PagesErrorPage, IsTheFixedDocumentWithTheMessage) {
    Response res;
    // Only the message changes from one error page to the next; the rest is the fixed document
    // below.
    renderErrorPage(res, "Invalid or expired authentication code", 404);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Authentication Error</title>
</head>
<body style="background:#0d0f14;color:#f0f2f5;font-family:monospace;padding:40px;">
<h2 style="color:#f87171;">❌ Authentication Error</h2>
<p>Invalid or expired authentication code</p>
<p><a href="/" style="color:#cfc205;">Return to ZUV-41</a></p>
</body>
</html>
)");

    Response escaped;
    renderErrorPage(escaped, "<script>x</script> & \"q\"", 403);
    EXPECT_EQ(escaped.status, 403);
    // In the message, & becomes &amp; and the double quote becomes &#34;, as in the templates.
    EXPECT_NE(escaped.body.find("<p>&lt;script&gt;x&lt;/script&gt; &amp; &#34;q&#34;</p>"), std::string::npos);
}

}  // namespace
}  // namespace zuv41::web::http
