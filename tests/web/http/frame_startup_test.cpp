// The frame's console output and address rules: listen address, base URL,
// start-up lines, banner, and the failure to bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/frame_support.hpp"

namespace zuv41::web::http {
namespace {

using testing::kToken;
using testing::LoopbackListener;
using testing::loopbackConfig;
using testing::RunningServer;
using testing::ScratchDirectory;

// kRule is the horizontal line drawn above and below the body of the banner.
const std::string kRule =
    "────────────────────────────────────────────────────────────\n";

ServerConfig config(std::string mode, bool trustProxy = false, std::string custom = "", std::string external = "") {
    ServerConfig c;
    c.Port = 9990;
    c.Host = "127.0.0.1";
    c.Mode = std::move(mode);
    c.TrustProxy = trustProxy;
    c.CustomAddr = std::move(custom);
    c.ExternalURL = std::move(external);
    return c;
}

TEST(FrameListenAddress, ChoosesByCustomThenExternalThenTrustProxyThenHost) {
    struct Case {
        ServerConfig config;
        std::string addr;
        std::string printed;
    };
    ServerConfig portZero = config("internal");
    portZero.Port = 0;
    ServerConfig portZeroCustom = config("internal", false, "localhost");
    portZeroCustom.Port = 0;
    ServerConfig otherHost = config("internal");
    otherHost.Host = "192.0.2.1";
    const Case cases[] = {
        {config("external", true, "0.0.0.0:9000"), "0.0.0.0:9000", "🔍 Using custom address: 0.0.0.0:9000\n"},
        {config("external", true), "0.0.0.0:9990", "🔍 External mode, using: 0.0.0.0:9990\n"},
        {config("internal", true), "127.0.0.1:9990", "🔍 Trust proxy mode, using: 127.0.0.1:9990\n"},
        {config("internal"), "127.0.0.1:9990", "🔍 Internal mode, using: 127.0.0.1:9990\n"},
        {config("External"), "127.0.0.1:9990", "🔍 Internal mode, using: 127.0.0.1:9990\n"},
        {otherHost, "192.0.2.1:9990", "🔍 Internal mode, using: 192.0.2.1:9990\n"},
        {portZero, "127.0.0.1:9990",
         "⚠️  Port was 0, using default port 9990\n🔍 Internal mode, using: 127.0.0.1:9990\n"},
        {portZeroCustom, "localhost",
         "⚠️  Port was 0, using default port 9990\n🔍 Using custom address: localhost\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The printed text doubles as the failure message, so a mismatch names its case.
        EXPECT_EQ(getListenAddress(c.config, out), c.addr) << c.printed;
        EXPECT_EQ(out.str(), c.printed);
    }
}

TEST(FrameBaseURL, FirstApplicableRuleWins) {
    struct Case {
        std::string name;
        ServerConfig config;
        std::string baseURL;
        std::string requestHost;
        std::vector<std::string> ips;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"external URL first", config("external", false, "", "https://proxy.example"), "http://base", "h:1",
         {"10.0.0.5"}, "https://proxy.example"},
        {"then the base URL", config("external"), "http://10.0.0.9:9990", "h:1", {"10.0.0.5"},
         "http://10.0.0.9:9990"},
        {"then the request host", config("internal"), "", "10.0.0.5:9990", {}, "http://10.0.0.5:9990"},
        {"a request host with a scheme", config("internal"), "", "https://zuv.example", {},
         "https://zuv.example"},
        {"external mode: first local address, configured port", config("external", false, "0.0.0.0:9000"), "",
         "", {"127.0.0.1", "10.1.2.3", "10.4.5.6"}, "http://10.1.2.3:9990"},
        {"external mode without a usable address", config("external"), "", "", {"127.0.0.1"},
         "http://127.0.0.1:9990"},
        {"internal mode ignores local addresses", config("internal"), "", "", {"10.1.2.3"},
         "http://127.0.0.1:9990"},
    };
    FileSet files;
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        // A new server per case keeps a base URL or request host from carrying over to the next
        // case.
        auto server = NewServer(files, false, nullptr);
        server->setOutput(out, err);
        // The replaced source makes the result independent of the machine's real interfaces. The
        // ips vector is copied into the lambda.
        server->setLocalIPsSource([ips = c.ips] { return ips; });
        server->SetConfig(c.config);
        if (!c.baseURL.empty()) server->SetBaseURL(c.baseURL);
        if (!c.requestHost.empty()) server->setRequestHost(c.requestHost);
        EXPECT_EQ(server->getBaseURL(), c.want) << c.name;
    }
}

// This runs against the real interfaces. Every entry must parse with inet_pton as IPv4 and must
// not start with "127.", and the test passes when the list is empty.
TEST(FrameLocalIPs, OnlyNonLoopbackDottedIPv4) {
    for (const auto& ip : getLocalIPs()) {
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
    }
}

TEST(FrameQuote, QuotesLikeTheDebugLinesNeed) {
    EXPECT_EQ(quoteText(""), "\"\"");
    EXPECT_EQ(quoteText("0.0.0.0:9990"), "\"0.0.0.0:9990\"");
    EXPECT_EQ(quoteText("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")");
    EXPECT_EQ(quoteText("caf\u00e9 \u2028"), "\"caf\u00e9 \\u2028\"");
    EXPECT_EQ(quoteText("\xff"), R"("\xff")");
}

// The complete banner for an exposed listener, in development mode, with an
// external URL and two local addresses.
TEST(FrameBanner, ExposedDevelopmentBannerIsExact) {
    FileSet files;
    std::ostringstream out;
    std::ostringstream err;
    // Built with true, this server prints the DEVELOPMENT MODE line. The servers built with false
    // in the next test show none.
    auto server = NewServer(files, true, nullptr);
    server->setOutput(out, err);
    server->setLocalIPsSource([] { return std::vector<std::string>{"10.0.0.5", "192.168.1.20"}; });
    server->SetConfig(config("external", false, "0.0.0.0:9000", "https://zuv.example"));
    server->SetToken(kToken);
    // Clearing the stream drops anything the setup calls printed, so only displayServerInfo's
    // output is compared.
    out.str("");
    server->displayServerInfo();

    const std::string t = kToken;
    const std::string expected =
        "\n"
        "\033[38;5;51m🌐 WEB GUI STARTED\n\033[0m" +
        kRule +
        "   📍 Listening on: 0.0.0.0:9000\n"
        "\033[38;5;226m   🛠️  DEVELOPMENT MODE - serving frontend from disk\n\033[0m"
        "   🔗 Access URLs (with token):\n"
        "      • http://10.0.0.5:9000/?token=" + t + "\n"
        "      • http://192.168.1.20:9000/?token=" + t + "\n"
        "      • http://127.0.0.1:9000/?token=" + t + "\n"
        "      • http://localhost:9000/?token=" + t + "\n"
        "      • https://zuv.example/?token=" + t + "\n"
        "\n"
        "\033[38;5;46m   🔧 Server Management APIs:\n\033[0m"
        "      • POST /api/generate-with-proof              - Generate wallet mnemonic (ZERO-KNOWLEDGE)\n"
        "      • POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic (stored in session)\n"
        "      • POST /api/identity/from-mnemonic           - Get identity from session + index\n"
        "      • POST /api/auth/init                        - Initiate browser auth\n"
        "      • GET  /api/auth/status                      - Check auth status\n"
        "      • GET  /api/auth/result                      - Get auth result\n"
        "      • POST /api/auth/approve                     - Approve auth (browser)\n"
        "      • POST /api/server/setup                     - Server setup\n"
        "      • GET  /api/server/token                     - Get bootstrap token\n"
        "      • POST /api/server/bootstrap                 - Bootstrap server\n"
        "      • POST /api/server/heartbeat                 - Server heartbeat\n"
        "      • GET  /register-server                      - Server registration page\n"
        "\n"
        "\n"
        "\033[38;5;196m    ⚠️ SECURITY WARNING: External access enabled!\n\033[0m"
        "      • Use firewall rules to restrict access\n"
        "      • Consider using HTTPS in production\n"
        "\n" +
        kRule +
        "\n"
        "   📋 Copy the URL above and open in your browser\n"
        "      Press Ctrl+C to exit the server\n"
        "\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(FrameBanner, ExposureWarningAndPortFollowTheListenAddress) {
    struct Case {
        std::string name;
        ServerConfig config;
        bool listsLocal;
        bool warns;
        int port;
    };
    ServerConfig portZero = config("internal", false, "127.0.0.1:0");
    const std::vector<Case> cases = {
        {"external behind a proxy", config("external", true), true, false, 9990},
        {"internal behind a proxy", config("internal", true), false, false, 9990},
        {"internal", config("internal"), false, false, 9990},
        {"custom any-host address", config("internal", false, ":7000"), true, true, 7000},
        {"custom loopback address, port 0", portZero, false, false, 9990},
        {"custom address without a port", config("internal", false, "10.0.0.5"), true, true, 9990},
    };
    FileSet files;
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        auto server = NewServer(files, false, nullptr);
        server->setOutput(out, err);
        server->setLocalIPsSource([] { return std::vector<std::string>{"10.0.0.5", "::1"}; });
        server->SetConfig(c.config);
        server->SetToken("tok");
        out.str("");
        server->displayServerInfo();
        const std::string text = out.str();
        // The expected local-address line is built with the port this case should show.
        const std::string local = "      • http://10.0.0.5:" + std::to_string(c.port) + "/?token=tok\n";
        EXPECT_EQ(text.find(local) != std::string::npos, c.listsLocal) << c.name << "\n" << text;
        EXPECT_EQ(text.find("SECURITY WARNING") != std::string::npos, c.warns) << c.name;
        EXPECT_NE(text.find("      • http://127.0.0.1:" + std::to_string(c.port) + "/?token=tok\n"), std::string::npos)
            << c.name;
        EXPECT_NE(text.find("      • http://localhost:" + std::to_string(c.port) + "/?token=tok\n"), std::string::npos)
            << c.name;
        EXPECT_EQ(text.find("::1"), std::string::npos) << c.name;
        EXPECT_EQ(text.find("DEVELOPMENT MODE"), std::string::npos) << c.name;
    }
}

// The server starts on a loopback port-0 address and prints its output in a fixed order: debug
// lines, endpoints, banner, and last the start line. It also writes an audit record. The quote in
// the external URL is escaped in the debug line but appears raw in the URL list and in the log.
TEST(FrameStart, PrintsDebugLinesEndpointsBannerAndRecordsTheStart) {
    ScratchDirectory scratch;
    audit::Logger logger = audit::NewLogger(true);
    ServerConfig c = loopbackConfig();
    c.ExternalURL = "https://zuv.example/a\"b";
    // The setup is empty, so only the server's own routes are registered.
    RunningServer running({}, &logger, c);
    ASSERT_GT(running.port(), 0);

    const std::string out = running.output();
    const std::string head =
        "🔍 Using custom address: 127.0.0.1:0\n"
        "🔍 DEBUG - listenAddr before server start: \"127.0.0.1:0\"\n"
        "🔍 DEBUG - config.Port: 9990\n"
        "🔍 DEBUG - config.Mode: internal\n"
        "🔍 DEBUG - config.CustomAddr: \"127.0.0.1:0\"\n"
        "🔍 DEBUG - externalURL: \"https://zuv.example/a\\\"b\"\n"
        "\n"
        "📋 Registered API endpoints:\n"
        "   PROOF-BASED (ZERO-KNOWLEDGE):\n"
        "   POST /api/generate-with-proof              - Generate wallet mnemonic from proof\n"
        "   POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic from proof (stores in session)\n"
        "   POST /api/identity/from-mnemonic           - Get identity from session + index\n"
        "\n"
        "   LEGACY (DIRECT SECRET - DEPRECATED):\n"
        "   POST /api/get-base-mnemonic                - Get base identity mnemonic (direct)\n"
        "   POST /api/server/generate                  - Generate wallet mnemonic (direct)\n"
        "\n"
        "\n"
        "\033[38;5;51m🌐 WEB GUI STARTED\n";
    // Only the fixed opening, up to the banner heading, is compared exactly. The rest is checked
    // by searching for single lines.
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_NE(out.find("   📍 Listening on: 127.0.0.1:0\n"), std::string::npos);
    // Port 0 in the address shows as 9990.
    EXPECT_NE(out.find("      • http://127.0.0.1:9990/?token=" + kToken + "\n"), std::string::npos);
    EXPECT_NE(out.find("      • https://zuv.example/a\"b/?token=" + kToken + "\n"), std::string::npos);
    EXPECT_EQ(out.find("10.9.8.7"), std::string::npos) << "a loopback listener lists no local address";
    const std::string tail = "      Press Ctrl+C to exit the server\n\n🚀 Starting HTTP server on 127.0.0.1:0\n";
    ASSERT_GE(out.size(), tail.size());
    // The start line must be the last thing printed, after the banner's closing lines.
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    const std::string log = scratch.auditLog();
    EXPECT_NE(log.find("] WEB_SERVER_START: ZUV-41 web server starting - addr=127.0.0.1:0, mode=internal, "
                       "external=https://zuv.example/a\"b\n"),
              std::string::npos)
        << log;
}

TEST(FrameStart, EmptyListenAddressIsForcedToTheDefault) {
    FileSet files;
    std::ostringstream out;
    std::ostringstream err;
    auto server = NewServer(files, false, nullptr);
    server->setOutput(out, err);
    // No SetConfig: the listen address stays empty. Nothing is bound here:
    // the forced address listens on every interface.
    server->announce();
    const std::string text = out.str();
    EXPECT_NE(text.find("🔍 DEBUG - listenAddr before server start: \"\"\n"
                        "🔍 DEBUG - config.Port: 0\n"
                        "🔍 DEBUG - config.Mode: \n"
                        "🔍 DEBUG - config.CustomAddr: \"\"\n"
                        "🔍 DEBUG - externalURL: \"\"\n"
                        "⚠️  WARNING: listenAddr is empty, forcing to 0.0.0.0:9990\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("   📍 Listening on: 0.0.0.0:9990\n"), std::string::npos);
    EXPECT_NE(text.find("🚀 Starting HTTP server on 0.0.0.0:9990\n"), std::string::npos);
    // The forced value is kept as the server's listen address, not just printed.
    EXPECT_EQ(server->listenAddr(), "0.0.0.0:9990");
}

TEST(FrameStart, AnAddressInUseIsAServingError) {
    // taken keeps a loopback port bound for the whole test, so binding the same port fails.
    LoopbackListener taken;
    const std::string addr = "127.0.0.1:" + std::to_string(taken.port());
    FileSet files;
    std::ostringstream out;
    std::ostringstream err;
    auto server = NewServer(files, false, nullptr);
    server->setOutput(out, err);
    server->SetConfig(loopbackConfig(addr));
    auto status = server->serve();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "listen tcp " + addr + ": bind: address already in use");
    // After a failed serve, waitUntilListening reports -1 instead of a port.
    EXPECT_EQ(server->waitUntilListening(), -1);
    // The banner and the start line come before the failure.
    EXPECT_NE(out.str().find("🌐 WEB GUI STARTED"), std::string::npos);
    EXPECT_NE(out.str().find("🚀 Starting HTTP server on " + addr + "\n"), std::string::npos);
}

TEST(FrameStart, UnusableAddressesAreServingErrors) {
    struct Case {
        std::string addr;
        std::string error;
    };
    // The cases cover a missing port, a named service, a port above 65535, and an address whose
    // colons leave no port.
    const Case cases[] = {
        {"localhost", "listen tcp: address localhost: missing port in address"},
        {"127.0.0.1:http-alt", "listen tcp: lookup tcp/http-alt: unknown port"},
        {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
        {"1:2:3", "listen tcp: address 1:2:3: missing port in address"},
    };
    FileSet files;
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        auto server = NewServer(files, false, nullptr);
        server->setOutput(out, err);
        server->SetConfig(loopbackConfig(c.addr));
        auto status = server->serve();
        ASSERT_FALSE(status) << c.addr;
        EXPECT_EQ(status.error().message, c.error);
    }
}

TEST(FrameStartDeathTest, StartEndsTheProcessWhenTheAddressIsInUse) {
    // The threadsafe style runs the death test in a fresh run of the test binary instead of a
    // plain fork of this process, which already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoopbackListener taken;
    const std::string addr = "127.0.0.1:" + std::to_string(taken.port());
    // Start reports the bind failure on the error stream, here std::cerr, and ends the process
    // with exit code 1. The regex escapes the dots and takes any port number.
    EXPECT_EXIT(
        {
            FileSet files;
            std::ostringstream out;
            auto server = NewServer(files, false, nullptr);
            server->setOutput(out, std::cerr);
            server->SetConfig(loopbackConfig(addr));
            server->Start();
        },
        ::testing::ExitedWithCode(1),
        "❌ Server error: listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: address already in use");
}

TEST(FrameStart, StopEndsServingQuietly) {
    std::unique_ptr<RunningServer> running = std::make_unique<RunningServer>();
    // One answered request shows the server was up before it is torn down.
    auto res = running->client().get("/health");
    ASSERT_TRUE(res);
    // The test passes once reset returns.
    running.reset();  // stop() and join; a hang here is the failure
    SUCCEED();
}

}  // namespace
}  // namespace zuv41::web::http
