// The ceiling of the load figures: the cheapest keep-alive responder there
// is. It answers every request head on a connection with the same fixed
// reply zuv41 gives to GET /health, parsing nothing. One epoll loop per
// core, each with its own SO_REUSEPORT listener. A server cannot answer
// wrk on this machine much faster than this; load.sh prints it beside the
// service and the Go peer.
//   ceiling <port>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
    "Content-Length: 34\r\n\r\n{\"status\":\"ok\",\"version\":\"2.0.0\"}\n";

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void serve(int port) {
    const int one = 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) die("socket");
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener, SOMAXCONN) != 0) die("listen");
    const int poller = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::array<epoll_event, 256> ready{};
    std::array<char, 16384> buffer{};
    for (;;) {
        const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (connection < 0) continue;
                ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event watched{};
                watched.events = EPOLLIN | EPOLLET;
                watched.data.fd = connection;
                ::epoll_ctl(poller, EPOLL_CTL_ADD, connection, &watched);
                continue;
            }
            for (;;) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    // One reply per head that ends in this read (wrk sends one at a time).
                    const std::string_view data(buffer.data(), static_cast<std::size_t>(got));
                    for (auto at = data.find("\r\n\r\n"); at != std::string_view::npos; at = data.find("\r\n\r\n", at + 4)) {
                        ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
                    }
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ::close(fd);
                break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ceiling <port>\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> others;
    for (unsigned i = 1; i < loops; ++i) others.emplace_back(serve, port);
    serve(port);
}
