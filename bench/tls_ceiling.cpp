// The machine's own ceiling for the transfer benchmarks: the least server that can
// answer the bulk client, with one thread per connection and no HTTP machinery.
//   bench-tls_ceiling CERT KEY FILE [GET_BYTES]
// Listens on two ephemeral ports of 127.0.0.1 and prints "TLS_PORT PLAIN_PORT".
// TLS port: the certificate and key as tolvo-server uses them (OpenSSL's defaults,
// TLS 1.2 at least, no ALPN); a GET is answered with GET_BYTES (default 1 GiB) from
// memory in 1 MiB SSL_write calls (sent through a 1 MiB buffer), a PUT body is read
// in 1 MiB SSL_read calls and dropped. Plain port: a GET is answered with FILE copied by read() and write() of
// 1 MiB (the two copies a server without a zero-copy path makes); a PUT is dropped.
// Any other method gets 405. Exits after an hour in any case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "bench/bulk.h"

namespace {

struct settings {
    SSL_CTX* ctx = nullptr;
    std::string file;
    std::int64_t getBytes = std::int64_t(1) << 30;
    std::string memory;  // bulkBytes of noise
};

int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        bulk::die("listen: " + std::string(std::strerror(errno)));
    port = ntohs(a.sin_port);
    return fd;
}

std::string status(std::string_view line, std::int64_t length) {
    return "HTTP/1.1 " + std::string(line) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

bool sendMemory(bulk::stream& s, const settings& cfg) {
    if (!s.writeAll(status("200 OK", cfg.getBytes))) return false;
    for (std::int64_t left = cfg.getBytes; left > 0;) {
        auto n = std::size_t(std::min<std::int64_t>(left, std::int64_t(cfg.memory.size())));
        if (!s.writeAll(cfg.memory.data(), n)) return false;
        left -= std::int64_t(n);
    }
    return true;
}

bool sendFile(bulk::stream& s, const settings& cfg, char* buf) {
    int fd = ::open(cfg.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return s.writeAll(status("404 Not Found", 0));
    }
    bool ok = s.writeAll(status("200 OK", st.st_size));
    for (std::int64_t left = st.st_size; ok && left > 0;) {
        ssize_t n = ::read(fd, buf, bulk::bulkBytes);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && s.writeAll(buf, std::size_t(n));
        left -= n;
    }
    ::close(fd);
    return ok;
}

// serve answers requests on one connection until it ends.
void serve(int fd, bool tls, const settings& cfg) {
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(cfg.ctx);
        SSL_set_fd(ssl, fd);
    }
    bulk::stream s(fd, ssl);
    if (ssl && SSL_accept(ssl) != 1) {
        ERR_clear_error();
        return;
    }
    if (ssl) bulk::bufferWrites(ssl);
    auto buf = std::unique_ptr<char[]>(new char[bulk::bulkBytes]);
    bulk::head h;
    std::string carry;
    while (bulk::readHead(s, h, std::move(carry))) {
        std::string_view method = std::string_view(h.first).substr(0, h.first.find(' '));
        bool ok;
        if (method == "GET")
            ok = tls ? sendMemory(s, cfg) : sendFile(s, cfg, buf.get());
        else if (method == "PUT")
            ok = bulk::drain(s, h, std::max<std::int64_t>(h.contentLength, 0), buf.get()) &&
                 s.writeAll(status("201 Created", 0));
        else {
            s.writeAll(status("405 Method Not Allowed", 0));
            return;
        }
        if (!ok || h.close) return;
        carry = std::move(h.rest);
    }
}

void acceptLoop(int listener, bool tls, const settings& cfg) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            bulk::die("accept: " + std::string(std::strerror(errno)));
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd, tls, std::cref(cfg)).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) bulk::die("usage: bench-tls_ceiling CERT KEY FILE [GET_BYTES]");
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(3600);
    static settings cfg;
    cfg.file = argv[3];
    if (argc > 4) cfg.getBytes = std::strtoll(argv[4], nullptr, 10);
    cfg.memory.resize(bulk::bulkBytes);
    std::mt19937_64 noise(42);
    for (std::size_t i = 0; i + 8 <= cfg.memory.size(); i += 8) {
        std::uint64_t v = noise();
        std::memcpy(cfg.memory.data() + i, &v, 8);
    }
    cfg.ctx = SSL_CTX_new(TLS_server_method());
    if (!cfg.ctx || SSL_CTX_set_min_proto_version(cfg.ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(cfg.ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(cfg.ctx, argv[2], SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(cfg.ctx) != 1)
        bulk::die("tls: could not load the certificate and key");
    int tlsPort = 0, plainPort = 0;
    int tlsListener = listenLoopback(tlsPort), plainListener = listenLoopback(plainPort);
    std::printf("%d %d\n", tlsPort, plainPort);
    std::fflush(stdout);
    std::thread(acceptLoop, plainListener, false, std::cref(cfg)).detach();
    acceptLoop(tlsListener, true, cfg);
}
