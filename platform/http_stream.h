#pragma once
// The byte streams of a connection, used in blocking style by the server's threads:
// the non-blocking socket (each call waits with poll up to its deadline) and the
// server side of a TLS session on it. Asio's buffer types appear here because Beast
// reads and writes through these streams; OpenSSL stays in http_stream.cpp.

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_poller.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct bio_method_st;

namespace tolvo::tls {
struct keyPair;
}

namespace tolvo::http {

namespace asio = boost::asio;
using boost::system::error_code;

// waitFor polls fd until events or deadline; false on timeout.
bool waitFor(int fd, short events, clock::time_point deadline);

// sockStream is a non-blocking socket used in blocking style: each call waits with
// poll up to its deadline. It meets Asio's SyncReadStream and SyncWriteStream, so
// the OpenSSL stream can sit on it; its executor is never run.
class sockStream {
public:
    using executor_type = asio::io_context::executor_type;
    using lowest_layer_type = sockStream;

    sockStream(int fd, asio::io_context& ioc) : fd(fd), ioc(&ioc) {}
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }
    executor_type get_executor() { return ioc->get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() > 0) return recvSome(b.data(), b.size(), true, ec);
        }
        return 0;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        iovec iov[16];
        int count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
            asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            iov[count++] = {const_cast<void*>(b.data()), b.size()};
        }
        ec = {};
        if (count == 0) return 0;
        return sendSome(iov, count, ec);
    }

    // Declared only to satisfy the stream concepts; nothing calls the throwing forms.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers);
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers);

    // recvSome reads what has arrived, waiting up to readDeadline for the first byte
    // when block is set; without it an empty socket is would_block.
    std::size_t recvSome(void* p, std::size_t size, bool block, error_code& ec);

    // sendSome writes some of iov, waiting up to writeDeadline for room.
    std::size_t sendSome(iovec* iov, int count, error_code& ec);

    // awaitInput waits up to deadline for bytes to read (or the end of the stream) where
    // no receive has just found the socket empty; false on timeout.
    bool awaitInput(clock::time_point deadline);

    int fd;
    clock::time_point readDeadline = clock::time_point::max();
    clock::time_point writeDeadline = clock::time_point::max();

private:
    asio::io_context* ioc;
    // The last receive filled its buffer, so more may wait that no wait would report
    // (a task's wait learns of changes, not of bytes already there).
    bool full = false;
};

// gatherHello reads, without waiting, what has arrived of a client's first TLS record
// (its ClientHello) into hello, taking no byte past the record. complete once the record
// is whole, or once the bytes cannot begin one (OpenSSL then refuses them, alert and
// all); more while the client has sent only part; failed at the end of the stream or an
// error. A client that stalls in its hello so costs the bytes it sent and no session.
enum class helloProgress { complete, more, failed };
helloProgress gatherHello(int fd, std::string& hello);

// tlsContext is the server's TLS context, shared by the sessions of its connections.
struct tlsContextFree {
    void operator()(ssl_ctx_st* ctx) const;
};
using tlsContext = std::unique_ptr<ssl_ctx_st, tlsContextFree>;

// newTLSContext makes the context that serves with kp (tls::configureServer), reading
// records ahead in large receives.
error newTLSContext(const tls::keyPair& kp, tlsContext& out);

// tlsStream is the server side of a TLS session on the connection's own socket.
// OpenSSL reads and writes through a BIO of ours that waits with poll up to the
// socket's deadlines, so the session is used in the same blocking style as the plain
// socket. Encrypted records are gathered and leave in large sends: a send per 16 KiB
// record, and the copies of a memory BIO, were most of the cost of a transfer.
class tlsStream {
public:
    tlsStream(ssl_ctx_st* ctx, sockStream& s);
    ~tlsStream();
    tlsStream(const tlsStream&) = delete;
    tlsStream& operator=(const tlsStream&) = delete;
    bool valid() const { return ssl != nullptr; }

    // handshake runs the handshake within the socket's deadlines; it waits for the
    // client's bytes only until waitUntil, and then fails with would_block, to be run
    // again once they are there.
    void handshake(error_code& ec, clock::time_point waitUntil = clock::time_point::max());
    bool handshakeDone() const;

    // prime hands the session bytes read from the socket before it was made (the
    // client's hello): its first reads take them.
    void prime(std::string bytes);

    // read_some returns what has arrived, up to the size of the first non-empty
    // buffer: it waits only for the first record, so a body read fills the caller's
    // buffer from every record already received.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() > 0) return read(static_cast<char*>(b.data()), b.size(), ec);
        }
        return 0;
    }

    // write_some writes every buffer: small pieces (a header, a chunk's framing) are
    // joined into one record, and the records leave when the call ends.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        char stage[joinBytes];
        std::size_t staged = 0, total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && !ec; ++it) {
            asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            bool small = b.size() <= sizeof stage / 2;
            if (staged > 0 && (!small || staged + b.size() > sizeof stage)) {
                write(stage, staged, ec);
                staged = 0;
            }
            if (ec) break;
            if (small) {
                std::memcpy(stage + staged, b.data(), b.size());
                staged += b.size();
            } else {
                write(static_cast<const char*>(b.data()), b.size(), ec);
            }
            total += b.size();
        }
        if (!ec && staged > 0) write(stage, staged, ec);
        if (!ec) flush(ec);
        return ec ? 0 : total;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers);
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers);

    // shutdown sends close_notify without waiting for the client's.
    void shutdown(error_code& ec);

    // pending tells whether received bytes wait inside the session.
    bool pending() const;

    // releaseBuffers gives back the session's buffers while the connection is parked;
    // the next read or write allocates them again.
    void releaseBuffers();

private:
    static constexpr std::size_t joinBytes = 16384;          // one full record
    static constexpr std::size_t sendBytes = 256 * 1024;     // gathered records per send

    std::size_t read(char* p, std::size_t size, error_code& ec);
    void write(const char* p, std::size_t size, error_code& ec);
    bool flush(error_code& ec);
    // failure turns the outcome of an SSL call into the error the stream reports.
    error_code failure(int rc);

    static tlsStream& of(bio_st* b);
    static int bioRead(bio_st* b, char* p, std::size_t size, std::size_t* got);
    static int bioWrite(bio_st* b, const char* p, std::size_t size, std::size_t* done);
    static long bioCtrl(bio_st* b, int cmd, long, void*);
    static bio_method_st* method();

    ssl_st* ssl = nullptr;
    sockStream* sock;
    std::vector<char> out;   // records not yet sent
    std::string early;       // bytes read before the session was made, not yet taken
    std::size_t earlyTaken = 0;
    error_code ioErr;        // what the socket reported under OpenSSL
    bool block = true;       // reads may wait for the socket
    bool holdEnd = true;     // a read that may not wait leaves an end or error to the next
    bool drained = false;    // the last socket read got less than it asked for
};

// connStream is the one stream type that Beast is instantiated with: the plain
// socket or the TLS stream over it.
class connStream {
public:
    using executor_type = sockStream::executor_type;
    connStream(sockStream& s, tlsStream* t) : sock(&s), tls(t) {}
    executor_type get_executor() { return sock->get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, error_code& ec) {
        return tls ? tls->read_some(b, ec) : sock->read_some(b, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, error_code& ec) {
        return tls ? tls->write_some(b, ec) : sock->write_some(b, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b);
    template <class Buffers>
    std::size_t write_some(const Buffers& b);

private:
    sockStream* sock;
    tlsStream* tls;
};

}  // namespace tolvo::http
