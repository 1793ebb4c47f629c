#pragma once
// What the bench clients and the TLS ceiling server share: a blocking stream that is
// either a TLS session on a socket or the bare socket, and reading an HTTP/1.1 head.
// Both programs move data in calls of bulkBytes so that neither pays for small calls.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bulk {

constexpr std::size_t bulkBytes = 1 << 20;
constexpr std::size_t maxHeadBytes = 65536;

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(2);
}

// bufferWrites puts a write buffer of bulkBytes between a session whose handshake is
// done and its socket, so that a large SSL_write leaves in a few large sends instead
// of one send per 16 KiB record (a third less CPU on both ends of a loopback PUT);
// flush before waiting for the peer. OpenSSL's read-ahead, tried the same way, cost
// the reader more than it saved, so reads stay as OpenSSL makes them.
inline void bufferWrites(SSL* ssl) {
    BIO* sock = SSL_get_wbio(ssl);
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf || BIO_set_write_buffer_size(buf, bulkBytes) != 1) die("tls: no write buffer");
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl, BIO_push(buf, sock));
}

// stream owns one connected socket and, for TLS, its session.
class stream {
public:
    stream(int fd, SSL* ssl) : sock(fd), tls(ssl) {}
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    ~stream() {
        flush();
        if (tls) SSL_free(tls);
        if (sock >= 0) ::close(sock);
    }
    SSL* session() const { return tls; }

    // read returns the bytes read, 0 at the end of the stream, -1 on an error.
    long read(char* buf, std::size_t n) {
        if (tls) {
            std::size_t got = 0;
            if (SSL_read_ex(tls, buf, n, &got) == 1) return long(got);
            int e = SSL_get_error(tls, 0);
            ERR_clear_error();
            return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            ssize_t got = ::read(sock, buf, n);
            if (got >= 0) return long(got);
            if (errno != EINTR) return -1;
        }
    }

    bool writeAll(const char* buf, std::size_t n) {
        while (n > 0) {
            std::size_t put = 0;
            if (tls) {
                if (SSL_write_ex(tls, buf, n, &put) != 1) {
                    ERR_clear_error();
                    return false;
                }
            } else {
                ssize_t w = ::send(sock, buf, n, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                put = std::size_t(w);
            }
            buf += put;
            n -= put;
        }
        return true;
    }
    bool writeAll(std::string_view s) { return writeAll(s.data(), s.size()); }

    bool flush() {
        if (!tls) return true;
        if (BIO_flush(SSL_get_wbio(tls)) == 1) return true;
        ERR_clear_error();
        return false;
    }

private:
    int sock;
    SSL* tls;
};

// head is one parsed request or response head; rest holds the bytes read past it.
struct head {
    std::string first;                // request line or status line
    std::int64_t contentLength = -1;  // -1: none given
    bool close = false;
    std::string rest;
};

inline bool equalFoldASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// readHead flushes what s holds back and reads up to the blank line; false at the end of the stream before any
// byte, on an error, or on a head over maxHeadBytes.
inline bool readHead(stream& s, head& h, std::string carry = {}) {
    if (!s.flush()) return false;
    std::string buf = std::move(carry);
    char chunk[16384];
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > maxHeadBytes) return false;
        long n = s.read(chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, std::size_t(n));
    }
    h = head{};
    h.rest = buf.substr(end + 4);
    std::string_view text(buf.data(), end + 2);
    std::size_t eol = text.find("\r\n");
    h.first = std::string(text.substr(0, eol));
    text.remove_prefix(eol + 2);
    while (!text.empty()) {
        eol = text.find("\r\n");
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (equalFoldASCII(name, "content-length")) h.contentLength = std::strtoll(std::string(value).c_str(), nullptr, 10);
        if (equalFoldASCII(name, "connection") && equalFoldASCII(value, "close")) h.close = true;
    }
    return true;
}

// drain reads and drops n body bytes, counting what the head already holds.
inline bool drain(stream& s, head& h, std::int64_t n, char* buf) {
    std::int64_t left = n - std::int64_t(std::min<std::size_t>(h.rest.size(), std::size_t(n)));
    h.rest.erase(0, std::size_t(n - left));
    while (left > 0) {
        long got = s.read(buf, std::size_t(std::min<std::int64_t>(left, bulkBytes)));
        if (got <= 0) return false;
        left -= got;
    }
    return true;
}

}  // namespace bulk
