// The connection's byte streams: the socket waited on with poll, and the TLS session
// that OpenSSL runs over it through a BIO of ours.
#include "platform/http_stream.h"
#include "platform/http_loop.h"
#include "platform/tls.h"

#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tolvo::http {

namespace {

// The one place that knows how this platform suppresses SIGPIPE on a socket write:
// a flag on each send where there is one (Linux), else the socket's SO_NOSIGPIPE,
// set when it is accepted (macOS).
#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

constexpr std::size_t tlsReadBytes = 64 * 1024;   // TLS records read ahead in one receive

// clearErrors empties the thread's OpenSSL error queue, which must be empty before a
// session call for its outcome to read right. It is empty as a rule, and emptying it
// walks every slot, at several calls a request.
void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

bool waitFor(int fd, short events, clock::time_point deadline) {
    if (auto ready = taskWait(fd, events, deadline)) return *ready;
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = pollMillis(deadline);
        if (ms == 0 && deadline != clock::time_point::max() && clock::now() >= deadline) return false;
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n == 0) {
            if (clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return true;   // let the next call report the error
    }
}

std::size_t sockStream::recvSome(void* p, std::size_t size, bool block, error_code& ec) {
    for (;;) {
        auto n = ::recv(fd, p, size, 0);
        full = n > 0 && std::size_t(n) == size;
        if (n > 0) return std::size_t(n);
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = error_code(errno, boost::system::system_category());
            return 0;
        }
        if (!block) {
            ec = asio::error::would_block;
            return 0;
        }
        if (!waitFor(fd, POLLIN, readDeadline)) {
            ec = asio::error::timed_out;
            return 0;
        }
    }
}

std::size_t sockStream::sendSome(iovec* iov, int count, error_code& ec) {
    for (;;) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = std::size_t(count);
        auto n = ::sendmsg(fd, &msg, sendFlags);
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = error_code(errno, boost::system::system_category());
            return 0;
        }
        if (!waitFor(fd, POLLOUT, writeDeadline)) {
            ec = asio::error::timed_out;
            return 0;
        }
    }
}

bool sockStream::awaitInput(clock::time_point deadline) {
    if (full) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) return true;   // an error too is for the read to report
    }
    return waitFor(fd, POLLIN, deadline);
}

helloProgress gatherHello(int fd, std::string& hello) {
    constexpr std::size_t headerBytes = 5;             // type, version, length
    constexpr std::size_t maxRecordBytes = 16384 + 2048;
    for (;;) {
        std::size_t want = headerBytes;
        if (hello.size() >= 1 && hello[0] != 22) return helloProgress::complete;   // not a handshake record
        if (hello.size() >= headerBytes) {
            auto len = std::size_t(std::uint8_t(hello[3])) << 8 | std::uint8_t(hello[4]);
            if (len > maxRecordBytes) return helloProgress::complete;
            want += len;
        }
        if (hello.size() >= want) return helloProgress::complete;
        auto have = hello.size();
        hello.resize(want);
        auto n = ::recv(fd, hello.data() + have, want - have, 0);
        hello.resize(have + std::size_t(std::max<ssize_t>(n, 0)));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return helloProgress::more;
        return helloProgress::failed;
    }
}

void tlsContextFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

error newTLSContext(const tls::keyPair& kp, tlsContext& out) {
    out.reset(SSL_CTX_new(TLS_server_method()));
    if (!out) {
        clearErrors();
        return newError("http: could not create the TLS context");
    }
    auto err = tls::configureServer(kp, out.get());
    // Records are read ahead into a buffer of several records, so a body
    // arrives in few receive calls; the buffer goes when the connection parks.
    SSL_CTX_set_read_ahead(out.get(), 1);
    SSL_CTX_set_default_read_buffer_len(out.get(), tlsReadBytes);
    return err;
}

tlsStream::tlsStream(SSL_CTX* ctx, sockStream& s) : sock(&s) {
    ssl = SSL_new(ctx);
    BIO* bio = ssl ? BIO_new(method()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ssl = nullptr;
        clearErrors();
        return;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
}

tlsStream::~tlsStream() { SSL_free(ssl); }

void tlsStream::prime(std::string bytes) {
    early = std::move(bytes);
    earlyTaken = 0;
}

void tlsStream::handshake(error_code& ec, clock::time_point waitUntil) {
    for (;;) {
        clearErrors();
        block = false;
        holdEnd = false;
        int rc = SSL_do_handshake(ssl);
        block = true;
        holdEnd = true;
        ec = rc == 1 ? error_code() : failure(rc);
        error_code sent;   // a refused handshake still sends its alert
        flush(sent);
        if (sent && (!ec || ec == asio::error::would_block)) ec = sent;
        if (ec != asio::error::would_block) return;
        if (SSL_want_read(ssl) != 1) {
            ec = make_error_code(boost::system::errc::protocol_error);
            return;
        }
        auto until = std::min(waitUntil, sock->readDeadline);
        if (!waitFor(sock->fd, POLLIN, until)) {
            if (until == sock->readDeadline) ec = asio::error::timed_out;
            return;
        }
    }
}

bool tlsStream::handshakeDone() const { return SSL_is_init_finished(ssl) == 1; }

void tlsStream::shutdown(error_code& ec) {
    ec = {};
    if (SSL_is_init_finished(ssl) != 1) return;
    clearErrors();
    SSL_shutdown(ssl);
    clearErrors();
    flush(ec);
}

bool tlsStream::pending() const { return SSL_has_pending(ssl) == 1; }

void tlsStream::releaseBuffers() {
    SSL_free_buffers(ssl);
    std::vector<char>().swap(out);
}

std::size_t tlsStream::read(char* p, std::size_t size, error_code& ec) {
    clearErrors();
    std::size_t total = 0;
    int rc = SSL_read_ex(ssl, p, size, &total);
    if (rc != 1) {
        ec = failure(rc);
        return 0;
    }
    // Later records are taken only as far as they have already arrived. A short
    // read (a request's header) stops once the socket is drained, sparing a receive
    // that would find nothing; a body keeps taking records until none is waiting,
    // so that its chunks stay large.
    block = false;
    while (total < size && (SSL_has_pending(ssl) == 1 || !drained || total >= joinBytes)) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, p + total, size - total, &got) != 1) break;
        total += got;
    }
    block = true;
    ioErr = {};
    clearErrors();
    flush(ec);   // a key update may be waiting to leave
    return ec ? 0 : total;
}

void tlsStream::write(const char* p, std::size_t size, error_code& ec) {
    clearErrors();
    std::size_t done = 0;
    int rc = SSL_write_ex(ssl, p, size, &done);
    if (rc != 1) ec = failure(rc);
}

bool tlsStream::flush(error_code& ec) {
    std::size_t done = 0;
    while (done < out.size()) {
        iovec iov{out.data() + done, out.size() - done};
        done += sock->sendSome(&iov, 1, ec);
        if (ec) break;
    }
    out.clear();
    return !ec;
}

error_code tlsStream::failure(int rc) {
    error_code ec;
    int kind = SSL_get_error(ssl, rc);
    unsigned long code = ERR_peek_last_error();
    if (ioErr) ec = ioErr;
    else if (kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL) ec = asio::error::eof;
    else if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) ec = asio::error::would_block;
    else if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ec = asio::error::eof;
    else ec = make_error_code(boost::system::errc::protocol_error);
    ioErr = {};
    clearErrors();
    return ec;
}

tlsStream& tlsStream::of(BIO* b) { return *static_cast<tlsStream*>(BIO_get_data(b)); }

int tlsStream::bioRead(BIO* b, char* p, std::size_t size, std::size_t* got) {
    auto& t = of(b);
    BIO_clear_retry_flags(b);
    if (t.earlyTaken < t.early.size()) {
        *got = std::min(size, t.early.size() - t.earlyTaken);
        std::memcpy(p, t.early.data() + t.earlyTaken, *got);
        t.earlyTaken += *got;
        if (t.earlyTaken == t.early.size()) {
            std::string().swap(t.early);
            t.earlyTaken = 0;
        }
        t.drained = false;
        return 1;
    }
    error_code ec;
    *got = t.sock->recvSome(p, size, t.block, ec);
    t.drained = ec || *got < size;
    // A read that may not wait leaves an end or error of the socket to the next
    // read that may: OpenSSL would take it as fatal and refuse the reply as well.
    if (ec == asio::error::would_block || (ec && !t.block && t.holdEnd)) {
        BIO_set_retry_read(b);
        return 0;
    }
    if (ec) {
        t.ioErr = ec;
        return 0;
    }
    return 1;
}

int tlsStream::bioWrite(BIO* b, const char* p, std::size_t size, std::size_t* done) {
    auto& t = of(b);
    BIO_clear_retry_flags(b);
    t.out.insert(t.out.end(), p, p + size);
    if (t.out.size() >= sendBytes) {
        error_code ec;
        if (!t.flush(ec)) {
            t.ioErr = ec;
            return 0;
        }
    }
    *done = size;
    return 1;
}

long tlsStream::bioCtrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_FLUSH) {
        auto& t = of(b);
        error_code ec;
        if (t.flush(ec)) return 1;
        t.ioErr = ec;
        return 0;
    }
    return cmd == BIO_CTRL_DUP ? 1 : 0;
}

BIO_METHOD* tlsStream::method() {
    static BIO_METHOD* m = [] {
        auto* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvo socket");
        if (bm) {
            BIO_meth_set_read_ex(bm, bioRead);
            BIO_meth_set_write_ex(bm, bioWrite);
            BIO_meth_set_ctrl(bm, bioCtrl);
        }
        return bm;
    }();
    return m;
}

}  // namespace tolvo::http
