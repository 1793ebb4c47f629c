/*
 * Runs HTTP tests over real loopback sockets, with a server on a background thread and a raw
 * client that parses replies itself, over plain TCP or TLS. Client input passes through recvSome,
 * which applies a deadline, then fill, which gathers bytes in pending, then read, which cuts one
 * reply out. Bytes left in pending carry over to the next read, so replies on one connection come
 * out in order.
 */
#include "tests/platform/http_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>

#include "tests/portable.h"

namespace tolvo::http::testing {

using steady = std::chrono::steady_clock;

// Port 0 lets the kernel pick a free port, which getsockname writes back into sa for connect.
// Connecting before accept works on one thread because the listen backlog completes the handshake.
tcpPair::tcpPair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(l, 1) == 0 &&
        ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) server = ::accept(l, nullptr, nullptr);
    }
    ::close(l);
}

tcpPair::~tcpPair() {
    for (int fd : {server, client})
        if (fd >= 0) ::close(fd);
}

client client::dial(int port) {
    client c;
    c.fd = tolvo::testing::tcpSocket();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(c.fd);
        c.fd = -1;
    }
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

std::optional<client> client::dialTLS(int port, ssl_ctx_st* ctx) {
    auto c = dial(port);
    if (c.fd < 0) return std::nullopt;
    // This timeout bounds SSL_connect, and later an SSL_read that waits for the rest of a record
    // after poll has returned.
    timeval tv{5, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) return std::nullopt;
    return c;
}

client::client(client&& other) noexcept : fd(other.fd), pending(std::move(other.pending)), ssl(other.ssl) {
    // Emptying the source keeps its destructor from releasing the same handles again.
    other.fd = -1;
    other.ssl = nullptr;
}

client::~client() { closeNow(); }

void client::closeNow() {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and both
    // need releasing. No close_notify is sent.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int client::localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

void client::send(std::string_view bytes) {
    std::size_t done = 0;
    for (int i = 0; done < bytes.size() && i < 100000; i++) {
        long n = ssl ? SSL_write(ssl, bytes.data() + done, int(bytes.size() - done))
                     : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

long client::recvSome(char* buf, std::size_t n, steady::time_point deadline) {
    // Bytes already decrypted inside the SSL object are invisible to poll, so they are read at
    // once; polling first could time out with data in hand.
    if (ssl && SSL_pending(ssl) == 0) {
        // fall through to poll below for the raw socket
    } else if (ssl) {
        return SSL_read(ssl, buf, int(n));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return -2;   // timed out
    if (ssl) return SSL_read(ssl, buf, int(n));
    return ::recv(fd, buf, n, 0);
}

// want is the total size pending must reach, not the amount to add, so passing pending.size() + 1
// forces another read. False covers timeout, close and error alike, and bytes gathered before that
// stay in pending.
bool client::fill(std::size_t want, steady::time_point deadline) {
    char buf[65536];
    for (int i = 0; pending.size() < want && i < 1000000; i++) {
        long n = recvSome(buf, sizeof buf, deadline);
        if (n <= 0) return false;
        pending.append(buf, std::size_t(n));
    }
    return pending.size() >= want;
}

namespace {

std::string lowerText(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

reply client::read(bool headOnly) {
    auto deadline = steady::now() + std::chrono::seconds(5);
    reply r;
    std::size_t end;
    for (int i = 0; (end = pending.find("\r\n\r\n")) == std::string::npos && i < 100000; i++)
        if (!fill(pending.size() + 1, deadline)) return r;
    // Keeping the first CRLF of the marker gives the last header line a terminator too, so the
    // loop below finds one for each line.
    std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    auto lineEnd = head.find("\r\n");
    auto statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence the minimum of 12.
    if (statusLine.size() < 12) return r;
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    for (auto pos = lineEnd + 2; pos < head.size();) {
        auto next = head.find("\r\n", pos);
        auto line = head.substr(pos, next - pos);
        pos = next + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(line.substr(0, colon), value);
    }
    // These replies end at the blank line whatever their headers announce. After a 1xx reply,
    // another read fetches the final one.
    if (headOnly || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (lowerText(r.headers["Transfer-Encoding"]) == "chunked") {
        for (int i = 0; i < 100000; i++) {
            std::size_t le;
            for (int j = 0; (le = pending.find("\r\n")) == std::string::npos && j < 1000; j++)
                if (!fill(pending.size() + 1, deadline)) return r;
            // The size is hexadecimal: "1a" means 26, so 28 bytes must be pending to cover the
            // CRLF after the data.
            auto size = std::strtoul(pending.substr(0, le).c_str(), nullptr, 16);
            pending.erase(0, le + 2);
            if (size == 0) {
                // Trailer lines are discarded until a CRLF sits at offset 0, the empty line that
                // ends the message.
                for (int j = 0; (le = pending.find("\r\n")) != 0 && j < 1000; j++) {
                    if (le != std::string::npos) pending.erase(0, le + 2);
                    else if (!fill(pending.size() + 1, deadline)) return r;
                }
                pending.erase(0, 2);
                return r;
            }
            if (!fill(size + 2, deadline)) return r;
            r.body += pending.substr(0, size);
            pending.erase(0, size + 2);
        }
        return r;
    }
    if (r.headers.count("Content-Length")) {
        auto n = std::stoul(r.headers["Content-Length"]);
        // If the stream ends early, body holds just the bytes that arrived.
        fill(n, deadline);
        r.body = pending.substr(0, n);
        pending.erase(0, std::min(n, pending.size()));
        return r;
    }
    while (fill(pending.size() + 1, deadline)) {
    }
    r.body = std::move(pending);
    pending.clear();
    return r;
}

bool client::waitClosed(std::chrono::milliseconds d) {
    auto deadline = steady::now() + d;
    char buf[65536];
    pending.clear();
    for (int i = 0; i < 100000; i++) {
        // Incoming data is dropped and does not count as closing; end of stream or a read error
        // does.
        long n = recvSome(buf, sizeof buf, deadline);
        if (n == -2) return false;
        if (n <= 0) return true;
    }
    return false;
}

testServer::testServer(Handler& h, serverSettings s) {
    auto [lis, err] = listener::listenTCP4("127.0.0.1", 0);
    if (err) std::abort();
    l = std::move(lis);
    boundPort = l->port();
    // Only the address is stored, so the handler must outlive the server.
    s.handler = &h;
    srv = std::make_unique<server>(std::move(s));
    serving = std::thread([this] { served = srv->serve(*l); });
}

error testServer::waitServed() {
    // The join orders the thread's write to served before the read below.
    if (serving.joinable()) serving.join();
    return served;
}

testServer::~testServer() {
    // The thread is still using srv inside serve, so the server is destroyed only after the join.
    srv->close();
    waitServed();
    srv.reset();
}

}  // namespace tolvo::http::testing
