/*
 * Gives HTTP tests a live server on a loopback port picked by the system, plus helpers for scratch
 * folders and files. RunningServer builds the server over its own file set and captured output
 * streams, then applies the loopback config and the shared token. It runs the caller's setup,
 * starts serving on a background thread and blocks until the port is known. Its destructor stops
 * and joins that thread. ScratchDirectory moves the process's working directory, and so the audit
 * log, into a fresh temporary folder, then restores and deletes it.
 */
#pragma once
// A web server listening on 127.0.0.1 at a port chosen by the system, with
// its console output captured, for tests that speak HTTP to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audit/logger.hpp"
#include "tests/support/http_client.hpp"
#include "web/http/server.hpp"
#include "web/service.hpp"

namespace zuv41::web {
using test::HttpResult;
using test::TestClient;
}  // namespace zuv41::web

namespace zuv41::web::testing {
using namespace http;

// Sixty-four lowercase hex characters. Every RunningServer is given this token, and tests send it
// in the query or the X-Access-Token header.
inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A whole file's bytes ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` as the whole file, making its folders first.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    // create_directories runs first, since an ofstream cannot open a file in a folder that does
    // not exist yet.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete once writeFile returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Runs the test in a fresh working directory (the audit log lands there).
class ScratchDirectory {
public:
    // previous_ is saved before the change so the destructor can go back to it.
    ScratchDirectory() {
        previous_ = std::filesystem::current_path();
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable char array
        // rather than a string literal.
        char pattern[] = "/tmp/zuv41-web-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::filesystem::current_path(dir_);
    }
    // The old directory is restored before the removal, so the process is never left inside a
    // deleted folder. The error_code form keeps remove_all from throwing inside a destructor.
    ~ScratchDirectory() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string auditLog() const {
        // A path relative to the scratch folder, where the audit logger writes.
        std::ifstream in(dir_ / "log/zuv41/audit.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

// A listening socket on 127.0.0.1 at a port the system picks; nothing
// accepts on it unless its owner does.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname then reads back the one chosen.
        addr.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 128), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // ntohs turns the port from network byte order into a host number.
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Only CustomAddr varies. Its default has port 0, and the port actually used is read back from
// waitUntilListening.
inline ServerConfig loopbackConfig(std::string addr = "127.0.0.1:0") {
    ServerConfig config;
    config.Port = 9990;
    config.Host = "127.0.0.1";
    config.Mode = "internal";
    config.CustomAddr = std::move(addr);
    return config;
}

class RunningServer {
public:
    using Setup = std::function<void(Server&)>;

    explicit RunningServer(Setup setup = {}, const audit::Logger* logger = nullptr,
                           ServerConfig config = loopbackConfig())
        : server_(NewServer(files_, false, logger)) {
        server_->setOutput(out_, err_);
        // A fixed local-IP list keeps the server's output the same on every machine.
        server_->setLocalIPsSource([] { return std::vector<std::string>{"10.9.8.7"}; });
        server_->SetConfig(config);
        server_->SetToken(kToken);
        // Setup runs before serve starts, so every route it adds is in place before the first
        // request can arrive.
        if (setup) setup(*server_);
        // serve blocks on this thread, and its result is kept in status_.
        thread_ = std::thread([this] { status_ = server_->serve(); });
        // This blocks until the server listens, so a test can connect as soon as the constructor
        // returns.
        port_ = server_->waitUntilListening();
    }
    ~RunningServer() {
        // stop comes before join so that serve can return and the thread can be joined.
        server_->stop();
        thread_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int port() const { return port_; }
    Server& server() { return *server_; }
    std::string output() const { return out_.str(); }
    // A new client for each call, bound to the port read back at start-up.
    TestClient client() const { return TestClient("127.0.0.1", port_); }

private:
    FileSet files_;
    std::ostringstream out_;
    std::ostringstream err_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    Status status_;
    int port_ = -1;
};

}  // namespace zuv41::web::testing
