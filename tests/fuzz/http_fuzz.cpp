// Feeds arbitrary bytes to a running server over a real connection: the request
// parser, the target rules, body decoding and reply framing must survive them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/http.h"

using namespace tolvo;

namespace {

struct echo final : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::request& r) override {
        auto [body, err] = readAll(*r.body, 1 << 20);
        w.Header().set("X-Path", r.path);
        if (r.path == "/len") w.Header().set("Content-Length", std::to_string(body.size()));
        if (err) return http::plainError(w, 400, "bad body");
        writeString(w, body);
    }
};

struct fixture {
    echo h;
    std::unique_ptr<http::listener> l;
    std::unique_ptr<http::server> srv;
    int port = 0;
    fixture() {
        auto [lis, err] = http::listener::listenTCP4("127.0.0.1", 0);
        if (err) std::abort();
        l = std::move(lis);
        port = l->port();
        http::serverSettings s;
        s.handler = &h;
        s.readHeaderTimeout = std::chrono::milliseconds(500);
        srv = std::make_unique<http::server>(s);
        // The server lives for the whole run; the fuzzer ends the process.
        std::thread([this] { srv->serve(*l); }).detach();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fixture f;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(f.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Interrupted by libFuzzer's timer, the connection goes on by itself; wait for it.
        int err = errno;
        for (int i = 0; err == EINTR && i < 1000; i++) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, 100);
            if (n < 0 && errno == EINTR) continue;
            socklen_t len = sizeof err;
            if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            else if (n == 0) err = EINTR;
        }
        if (err != 0) {
            errno = err;
            std::perror("connect");
            std::abort();
        }
    }
    for (std::size_t done = 0; done < size;) {
        auto n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // libFuzzer's timer interrupts poll with SIGALRM, so the wait counts its own time.
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 100000; i++) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) std::abort();
        if (n <= 0) {
            if (std::chrono::steady_clock::now() < until) continue;
            std::fputs("the server left the exchange open\n", stderr);   // it must always end it
            std::abort();
        }
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
    return 0;
}
