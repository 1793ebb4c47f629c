// The HTTP/1.1 listener and server. Each connection has a thread while it has work;
// a connection idle between requests for a while is parked with the one watcher
// thread, which also notices clients that go away while their handler runs.
#include "platform/http.h"
#include "platform/linuxcalls.h"
#include "platform/text.h"
#include "platform/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#ifdef TOLVO_LINUX_CALLS
#include <sys/epoll.h>
#endif
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace tolvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Only touched pages cost memory; the room is for the deepest folder a 4,096-byte path
// can name, which a recursive copy walks (about 1 MiB at full depth).
constexpr std::size_t connStackBytes = 4 * 1024 * 1024;
constexpr std::size_t smallBodyBytes = 4096;            // a reply this short gets Content-Length
constexpr std::int64_t maxDrainBytes = 256 * 1024;       // unread body we discard to keep the connection
constexpr auto lingerBeforePark = std::chrono::milliseconds(1000);
constexpr auto closeLinger = std::chrono::milliseconds(500);
// A request still in its handler this long after its body was read is watched for its
// client going away; one that finishes sooner costs the watcher nothing.
constexpr auto watchDelay = std::chrono::milliseconds(25);
// Threads kept for the next connection, and how long each waits for one; a spare
// thread's stack costs only the pages it has touched.
constexpr std::size_t maxSpareWorkers = 16;
constexpr auto spareWorkerWait = std::chrono::seconds(5);
constexpr std::size_t tlsReadBytes = 64 * 1024;   // TLS records read ahead in one receive

// The one place that knows how this platform suppresses SIGPIPE on a socket write:
// a flag on each send where there is one (Linux), else the socket's SO_NOSIGPIPE,
// set when it is accepted (macOS).
#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

#ifdef POLLRDHUP
constexpr short peerClosedEvents = POLLRDHUP;
#else
constexpr short peerClosedEvents = 0;
#endif

// A parked set holds the sockets of parked connections across the watcher's wake-ups,
// so that a wake-up costs what has happened, not one look at every parked socket.
// Where the system has no such set (the portable build), newParkedSet is -1 and the
// watcher polls each parked socket itself.
struct parkedEvent {
    void* tag;
    bool input;   // a request has begun to arrive
    bool other;   // the client closed, or the socket failed
};

int newParkedSet() {
#ifdef TOLVO_LINUX_CALLS
    return ::epoll_create1(EPOLL_CLOEXEC);
#else
    return -1;
#endif
}

bool addParked(int set, int fd, void* tag) {
#ifdef TOLVO_LINUX_CALLS
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = tag;
    return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &e) == 0;
#else
    (void)set;
    (void)fd;
    (void)tag;
    return false;
#endif
}

void removeParked(int set, int fd) {
#ifdef TOLVO_LINUX_CALLS
    ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
#else
    (void)set;
    (void)fd;
#endif
}

// takeParked lists, without waiting, parked sockets with something to report.
std::size_t takeParked(int set, parkedEvent* out, std::size_t max) {
#ifdef TOLVO_LINUX_CALLS
    epoll_event evs[256];
    int n = ::epoll_wait(set, evs, int(std::min<std::size_t>(max, 256)), 0);
    for (int i = 0; i < n; i++)
        out[i] = {evs[i].data.ptr, (evs[i].events & EPOLLIN) != 0,
                  (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
    return n > 0 ? std::size_t(n) : 0;
#else
    (void)set;
    (void)out;
    (void)max;
    return 0;
#endif
}

int pollMillis(clock::time_point deadline) {
    if (deadline == clock::time_point::max()) return -1;
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<std::int64_t>(ms, 1 << 30));
}

// waitFor polls fd until events or deadline; false on timeout.
bool waitFor(int fd, short events, clock::time_point deadline) {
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

// thread is a joinable pthread with a chosen stack size (std::thread cannot set one).
class thread {
public:
    bool start(std::function<void()> fn, std::size_t stackBytes) {
        auto owned = std::make_unique<std::function<void()>>(std::move(fn));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stackBytes);
        int rc = pthread_create(&handle, &attr, &thread::run, owned.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) return false;
        owned.release();
        started = true;
        return true;
    }
    void join() {
        if (!started) return;
        pthread_join(handle, nullptr);
        started = false;
    }
    bool joinable() const { return started; }

private:
    static void* run(void* arg) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
    }
    pthread_t handle{};
    bool started = false;
};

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
    std::size_t recvSome(void* p, std::size_t size, bool block, error_code& ec) {
        for (;;) {
            auto n = ::recv(fd, p, size, 0);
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

    // sendSome writes some of iov, waiting up to writeDeadline for room.
    std::size_t sendSome(iovec* iov, int count, error_code& ec) {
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

    int fd;
    clock::time_point readDeadline = clock::time_point::max();
    clock::time_point writeDeadline = clock::time_point::max();

private:
    asio::io_context* ioc;
};

// tlsStream is the server side of a TLS session on the connection's own socket.
// OpenSSL reads and writes through a BIO of ours that waits with poll up to the
// socket's deadlines, so the session is used in the same blocking style as the plain
// socket. Encrypted records are gathered and leave in large sends: a send per 16 KiB
// record, and the copies of a memory BIO, were most of the cost of a transfer.
class tlsStream {
public:
    tlsStream(SSL_CTX* ctx, sockStream& s) : sock(&s) {
        ssl = SSL_new(ctx);
        BIO* bio = ssl ? BIO_new(method()) : nullptr;
        if (!bio) {
            SSL_free(ssl);
            ssl = nullptr;
            ERR_clear_error();
            return;
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio);
        SSL_set_accept_state(ssl);
    }
    ~tlsStream() { SSL_free(ssl); }
    tlsStream(const tlsStream&) = delete;
    tlsStream& operator=(const tlsStream&) = delete;
    bool valid() const { return ssl != nullptr; }

    void handshake(error_code& ec) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        ec = rc == 1 ? error_code() : failure(rc);
        error_code sent;   // a refused handshake still sends its alert
        flush(sent);
        if (!ec) ec = sent;
    }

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
    void shutdown(error_code& ec) {
        ec = {};
        if (SSL_is_init_finished(ssl) != 1) return;
        ERR_clear_error();
        SSL_shutdown(ssl);
        ERR_clear_error();
        flush(ec);
    }

    // pending tells whether received bytes wait inside the session.
    bool pending() const { return SSL_has_pending(ssl) == 1; }

    // releaseBuffers gives back the session's buffers while the connection is parked;
    // the next read or write allocates them again.
    void releaseBuffers() {
        SSL_free_buffers(ssl);
        std::vector<char>().swap(out);
    }

private:
    static constexpr std::size_t joinBytes = 16384;          // one full record
    static constexpr std::size_t sendBytes = 256 * 1024;     // gathered records per send

    std::size_t read(char* p, std::size_t size, error_code& ec) {
        ERR_clear_error();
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
        ERR_clear_error();
        flush(ec);   // a key update may be waiting to leave
        return ec ? 0 : total;
    }

    void write(const char* p, std::size_t size, error_code& ec) {
        ERR_clear_error();
        std::size_t done = 0;
        int rc = SSL_write_ex(ssl, p, size, &done);
        if (rc != 1) ec = failure(rc);
    }

    bool flush(error_code& ec) {
        std::size_t done = 0;
        while (done < out.size()) {
            iovec iov{out.data() + done, out.size() - done};
            done += sock->sendSome(&iov, 1, ec);
            if (ec) break;
        }
        out.clear();
        return !ec;
    }

    // failure turns the outcome of an SSL call into the error the stream reports.
    error_code failure(int rc) {
        error_code ec;
        int kind = SSL_get_error(ssl, rc);
        unsigned long code = ERR_peek_last_error();
        if (ioErr) ec = ioErr;
        else if (kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL) ec = asio::error::eof;
        else if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) ec = asio::error::would_block;
        else if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ec = asio::error::eof;
        else ec = make_error_code(boost::system::errc::protocol_error);
        ioErr = {};
        ERR_clear_error();
        return ec;
    }

    static tlsStream& of(BIO* b) { return *static_cast<tlsStream*>(BIO_get_data(b)); }

    static int bioRead(BIO* b, char* p, std::size_t size, std::size_t* got) {
        auto& t = of(b);
        BIO_clear_retry_flags(b);
        error_code ec;
        *got = t.sock->recvSome(p, size, t.block, ec);
        t.drained = ec || *got < size;
        // A read that may not wait leaves an end or error of the socket to the next
        // read that may: OpenSSL would take it as fatal and refuse the reply as well.
        if (ec == asio::error::would_block || (ec && !t.block)) {
            BIO_set_retry_read(b);
            return 0;
        }
        if (ec) {
            t.ioErr = ec;
            return 0;
        }
        return 1;
    }

    static int bioWrite(BIO* b, const char* p, std::size_t size, std::size_t* done) {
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

    static long bioCtrl(BIO* b, int cmd, long, void*) {
        if (cmd == BIO_CTRL_FLUSH) {
            auto& t = of(b);
            error_code ec;
            if (t.flush(ec)) return 1;
            t.ioErr = ec;
            return 0;
        }
        return cmd == BIO_CTRL_DUP ? 1 : 0;
    }

    static BIO_METHOD* method() {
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

    SSL* ssl = nullptr;
    sockStream* sock;
    std::vector<char> out;   // records not yet sent
    error_code ioErr;        // what the socket reported under OpenSSL
    bool block = true;       // reads may wait for the socket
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

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto part = text::trimOWS(list.substr(0, comma));
        if (text::equalASCIIFold(part, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A header value must not end the header line early (response splitting).
std::string cleanFieldValue(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::optional<std::int64_t> parseLength(std::string_view v) {
    if (v.empty() || v.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string addrText(const sockaddr_in& sa) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// acceptConn takes one connection, non-blocking and close-on-exec; -1 with errno set.
// The portable build takes the POSIX calls that Linux folds into accept4.
int acceptConn(int lfd, sockaddr_in& peer) {
    socklen_t len = sizeof peer;
#ifdef TOLVO_LINUX_CALLS
    return ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    int fd = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) return -1;
    int fl = ::fcntl(fd, F_GETFL);
    bool ready = fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
#ifdef SO_NOSIGPIPE
    int one = 1;
    ready = ready && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#endif
    if (!ready) {
        // A blocking or signalling socket must not serve; the listener goes on.
        ::close(fd);
        errno = ECONNABORTED;
        return -1;
    }
    return fd;
#endif
}

// listenSocket opens a close-on-exec TCP/IPv4 socket; -1 with errno set.
int listenSocket() {
#ifdef TOLVO_LINUX_CALLS
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
#endif
}

}  // namespace

listener::~listener() { close(); }

result<std::unique_ptr<listener>> listener::listenTCP4(const std::string& address, int port) {
    std::string where = address + ":" + std::to_string(port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    bool parsed = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
    if (in6_addr a6{}; !parsed && inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        std::memcpy(&sa.sin_addr, &a6.s6_addr[12], 4);
        parsed = true;
    }
    if (port < 0 || port > 65535 || !parsed)
        return {nullptr, wrapError("listen tcp4 " + where, newError("invalid IPv4 address or port", errKind::invalid))};
    sa.sin_port = htons(std::uint16_t(port));
    int fd = listenSocket();
    if (fd < 0) return {nullptr, sysError("listen tcp4 " + where + ": socket", "", errno)};
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        ::close(fd);
        return {nullptr, sysError("listen tcp4 " + where + ": bind", "", e)};
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        return {nullptr, sysError("listen tcp4 " + where + ": listen", "", e)};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto l = std::make_unique<listener>();
    l->sock = fd;
    return {std::move(l), {}};
}

int listener::port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

void listener::close() {
    if (sock < 0 || closed.exchange(true)) return;
    // shutdown wakes an accept or poll blocked on the socket in another thread.
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

namespace {

enum class nextStep { serve, park, close };

// conn is one client connection. Its own mu covers what a request shares with the
// watcher and with a stop, so a request takes no lock that other connections take;
// server::impl::mu comes first when both are held.
struct conn {
    conn(int fd, asio::io_context& ioc) : fd(fd), sock(fd, ioc) {}
    std::mutex mu;
    connState state = connState::newConn;   // guarded by mu
    bool watching = false;       // guarded by mu; a handler runs and has read its whole body
    clock::time_point watchFrom = clock::time_point::max();   // guarded by mu; see pollSet
    bool peerGone = false;       // guarded by mu; the client shut its side (sticky)
    bool cut = false;            // guarded by mu; the server shut the socket
    canceler cancelRequest;      // guarded by mu
    int fd;
    std::string remote;
    clock::time_point accepted;
    sockStream sock;
    std::unique_ptr<tlsStream> tls;
    beast::flat_buffer buf;
    bool fresh = true;           // no request read yet; connection thread only
    // Written by the connection thread, read by the watcher only while parked.
    clock::time_point idleDeadline = clock::time_point::max();
    // guarded by server::impl::mu
    bool parked = false;         // idle without a thread, watched for input
    bool polled = false;         // its socket is in the watcher's poll that runs now
    bool inParkedSet = false;    // its socket is in the parked set
};

// worker is a thread that serves connections one at a time. Between them it waits a
// while for the next, so a new or resumed connection usually costs no thread start.
struct worker {
    thread t;
    std::condition_variable wake;
    conn* next = nullptr;        // guarded by server::impl::mu; handed over to run
};

}  // namespace

struct server::impl {
    explicit impl(serverSettings s) : settings(std::move(s)) {}

    serverSettings settings;
    asio::io_context ioc;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ssl{nullptr, SSL_CTX_free};
    error startErr;                    // serve fails with it: no TLS context, no pipes
    int acceptWake[2] = {-1, -1};   // readable once the server stops accepting
    int watchWake[2] = {-1, -1};
    int parkedSet = -1;             // see newParkedSet; the watcher's alone
    clock::time_point parkedDeadline = clock::time_point::max();   // watcher only: the earliest
    thread watcher;

    std::mutex mu;
    std::condition_variable changed;   // open or serving changed
    std::unordered_map<conn*, std::unique_ptr<conn>> conns;   // guarded by mu
    std::vector<std::unique_ptr<conn>> graveyard;             // guarded by mu
    std::vector<thread> finished;      // guarded by mu; threads that have ended, to join
    std::list<worker> workers;         // guarded by mu; every thread that serves connections
    std::vector<worker*> spare;        // guarded by mu; workers waiting for a connection
    bool stopWorkers = false;          // guarded by mu
    std::int64_t open = 0;             // guarded by mu; connections not yet closed
    int serving = 0;                   // guarded by mu
    std::atomic<bool> shuttingDown{false};   // set under mu; requests read it without
    bool stopWatcher = false;          // guarded by mu
    clock::time_point watcherWakes = clock::time_point::max();   // guarded by mu; its poll's end

    void hook(connState s) {
        if (settings.connStateHook) settings.connStateHook(s);
    }
    void wakeWatcher() {
        char b = 1;
        [[maybe_unused]] auto n = ::write(watchWake[1], &b, 1);
    }
    void start(std::unique_ptr<conn> c);
    bool assign(conn& c);
    void workLoop(worker& w);
    void runConn(conn& c);
    nextStep serveLoop(conn& c, bool& linger);
    void finishConn(conn& c, bool park);
    struct watched {
        conn* c;
        bool parked;   // as listed, since a connection may park while poll runs
    };
    clock::time_point pollSet(std::vector<pollfd>& fds, std::vector<watched>& who);
    void dispatch(const std::vector<pollfd>& fds, const std::vector<watched>& who);
    void watchLoop();
    void reap();
    void closeConns(std::span<std::unique_ptr<conn>> dead);   // neither listed nor polled any more
    void cutAll(bool idleOnly);
};

namespace {

struct exchange;

// bodyReader streams the request body out of the Beast parser.
class bodyReader final : public Reader {
public:
    explicit bodyReader(exchange& x) : x(&x) {}
    ioResult Read(std::span<char> buf) override;

private:
    exchange* x;
};

// replyWriter is the ResponseWriter of one request.
class replyWriter final : public ResponseWriter {
public:
    explicit replyWriter(exchange& x) : x(&x) {}
    header& Header() override { return headers; }
    void WriteHeader(int status) override;
    ioResult Write(std::span<const char> buf) override;
    error SetReadDeadline(clock::time_point t) override;
    error SetWriteDeadline(clock::time_point t) override;
    error Abort() override;

    header headers;
    header sent;                   // snapshot taken by WriteHeader
    int status = 0;                // 0 until WriteHeader
    bool committed = false;        // the header went out
    bool chunked = false;
    std::int64_t declared = -1;    // Content-Length the handler set
    std::int64_t written = 0;
    std::string pending;           // the start of the body while uncommitted
    error failed;                  // first write error; the connection closes
    bool aborted = false;          // the handler left the reply unfinished

private:
    exchange* x;
};

// exchange is one request and its reply on a connection.
struct exchange {
    server::impl& srv;
    conn& c;
    connStream stream;
    bhttp::request_parser<bhttp::buffer_body> parser;
    request req;
    bodyReader body{*this};
    replyWriter w{*this};
    bool head = false;
    bool http10 = false;
    bool expectContinue = false;   // the client waits for "100 Continue"
    bool sentContinue = false;
    bool bodyDone = false;
    std::optional<std::uint64_t> direct;   // body bytes left to read past the parser
    bool closeAfter = false;
    error bodyErr;                 // sticky: a broken body ends the connection
    std::optional<bhttp::response<bhttp::buffer_body>> res;
    std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr;

    exchange(server::impl& s, conn& cn) : srv(s), c(cn), stream(cn.sock, cn.tls.get()) {}

    error writeRaw(std::string_view data) {
        error_code ec;
        std::size_t done = 0;
        while (done < data.size() && !ec) done += stream.write_some(asio::buffer(data.substr(done)), ec);
        return ec ? ioError(ec) : error();
    }

    error commit(std::span<const char> first);
    error sendChunk(std::span<const char> data);
    error finish();
    bool drainBody();
    void markBodyDone();
    static error ioError(const error_code& ec);
};

error exchange::ioError(const error_code& ec) {
    if (ec == asio::error::timed_out) return errTimeout;
    if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
        return errUnexpectedEOF;
    return newError("http: " + ec.message());
}

void exchange::markBodyDone() {
    if (bodyDone) return;
    bodyDone = true;
    canceler cancel;
    {
        std::lock_guard lock(c.mu);
        c.watching = true;
        c.watchFrom = clock::now() + watchDelay;
        if (c.peerGone) cancel = c.cancelRequest;
    }
    cancel();
}

ioResult bodyReader::Read(std::span<char> buf) {
    auto& e = *x;
    if (e.bodyDone) return {0, errEOF};
    if (e.bodyErr) return {0, e.bodyErr};
    if (buf.empty()) return {0, {}};
    if (e.expectContinue && !e.sentContinue) {
        e.sentContinue = true;
        if (!e.w.committed) {
            if (auto err = e.writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
                e.bodyErr = err;
                return {0, err};
            }
        }
    }
    // Once the parser holds no buffered bytes of a Content-Length body, the rest goes
    // from the stream straight into the caller's buffer: one copy fewer per byte.
    if (!e.direct && e.parser.is_header_done() && !e.parser.chunked() && e.c.buf.size() == 0)
        if (auto left = e.parser.content_length_remaining(); left && *left > 0) e.direct = *left;
    if (e.direct) {
        error_code ec;
        auto want = std::size_t(std::min<std::uint64_t>(buf.size(), *e.direct));
        std::size_t n = e.stream.read_some(asio::buffer(buf.data(), want), ec);
        *e.direct -= n;
        if (ec && !(ec == asio::error::eof && *e.direct == 0)) {
            e.bodyErr = exchange::ioError(ec);
            return {n, e.bodyErr};
        }
        if (*e.direct == 0) e.markBodyDone();
        if (n > 0) return {n, {}};
        if (e.bodyDone) return {0, errEOF};
        e.bodyErr = newError("http: request body makes no progress");
        return {0, e.bodyErr};
    }
    auto& b = e.parser.get().body();
    for (int spins = 0; spins < 1 << 20; spins++) {
        b.data = buf.data();
        b.size = buf.size();
        error_code ec;
        bhttp::read_some(e.stream, e.c.buf, e.parser, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t n = buf.size() - b.size;
        b.data = nullptr;
        b.size = 0;
        if (ec) {
            e.bodyErr = exchange::ioError(ec);
            return {n, e.bodyErr};
        }
        if (e.parser.is_done()) e.markBodyDone();
        if (n > 0) return {n, {}};
        if (e.bodyDone) return {0, errEOF};
    }
    e.bodyErr = newError("http: request body makes no progress");
    return {0, e.bodyErr};
}

void replyWriter::WriteHeader(int code) {
    if (status != 0) return;
    if (code >= 100 && code < 200 && code != 101) {
        // An interim reply goes out at once and does not end the header phase.
        std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(statusText(code)) + "\r\n";
        for (auto& [k, v] : headers.items())
            if (validFieldName(k)) out += k + ": " + cleanFieldValue(v) + "\r\n";
        out += "\r\n";
        if (!failed) failed = x->writeRaw(out);
        return;
    }
    if (code < 100 || code > 999) code = 500;
    status = code;
    sent = headers;
    if (auto cl = sent.get("Content-Length"); !cl.empty()) {
        auto n = parseLength(cl);
        if (n) declared = *n;
        else sent.del("Content-Length");
    }
}

ioResult replyWriter::Write(std::span<const char> buf) {
    if (status == 0) WriteHeader(200);
    if (buf.empty()) return {0, failed};
    if (!bodyAllowed(status)) return {0, errBodyNotAllowed};
    if (failed) return {0, failed};
    if (declared >= 0 && written + std::int64_t(buf.size()) > declared) return {0, errContentLength};
    written += std::int64_t(buf.size());
    if (x->head) return {buf.size(), {}};
    if (!committed && pending.size() + buf.size() <= smallBodyBytes) {
        pending.append(buf.data(), buf.size());
        return {buf.size(), {}};
    }
    if (!committed) {
        if (auto err = x->commit(buf)) {
            failed = err;
            return {0, err};
        }
        return {buf.size(), {}};
    }
    if (auto err = x->sendChunk(buf)) {
        failed = err;
        return {0, err};
    }
    return {buf.size(), {}};
}

error replyWriter::SetReadDeadline(clock::time_point t) {
    x->c.sock.readDeadline = t;
    return {};
}

error replyWriter::SetWriteDeadline(clock::time_point t) {
    x->c.sock.writeDeadline = t;
    return {};
}

error replyWriter::Abort() {
    aborted = true;
    return {};
}

// commit sends the header and then pending and first as the start of the body.
error exchange::commit(std::span<const char> first) {
    w.committed = true;
    res.emplace();
    auto& m = *res;
    m.version(11);
    m.result(unsigned(w.status));
    if (auto text = statusText(w.status); !text.empty()) m.reason(text);
    bool close = closeAfter;
    for (auto& [k, v] : w.sent.items()) {
        if (!validFieldName(k) || k == "Transfer-Encoding") continue;
        if (k == "Connection" && hasToken(v, "close")) close = true;
        if (v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) m.insert(k, v);
        else m.insert(k, cleanFieldValue(v));
    }
    if (!w.sent.has("Date")) m.set(bhttp::field::date, httpDate(std::time(nullptr)));
    bool allowed = bodyAllowed(w.status);
    if (!allowed && w.status != 304) m.erase(bhttp::field::content_length);
    if (allowed && w.declared < 0) {
        if (head) {
            if (w.written > 0) m.content_length(std::uint64_t(w.written));
        } else if (first.empty()) {
            m.content_length(w.pending.size());   // the handler has finished
        } else if (http10) {
            close = true;                        // the end of the body is the end of the connection
        } else {
            w.chunked = true;
            m.chunked(true);
        }
    }
    if (close) {
        closeAfter = true;
        m.set(bhttp::field::connection, "close");
    } else if (http10) {
        m.set(bhttp::field::connection, "keep-alive");
    }
    sr.emplace(m);
    // The header leaves together with the start of the body: a short reply is one send
    // (and one TLS record).
    std::string start;
    if (!head && allowed) start = std::move(w.pending);
    w.pending.clear();
    auto& b = m.body();
    b.data = start.empty() ? nullptr : start.data();
    b.size = start.size();
    b.more = true;
    error_code ec;
    if (start.empty()) bhttp::write_header(stream, *sr, ec);
    else bhttp::write(stream, *sr, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    b.data = nullptr;
    b.size = 0;
    if (ec) return ioError(ec);
    if (head || !allowed) return {};
    return first.empty() ? error() : sendChunk(first);
}

error exchange::sendChunk(std::span<const char> data) {
    auto& b = res->body();
    b.data = const_cast<char*>(data.data());
    b.size = data.size();
    b.more = true;
    error_code ec;
    bhttp::write(stream, *sr, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    b.data = nullptr;
    b.size = 0;
    return ec ? ioError(ec) : error();
}

// finish completes the reply after the handler returned.
error exchange::finish() {
    if (w.aborted) {
        closeAfter = true;   // nothing more is sent: the close is the end
        return {};
    }
    if (w.status == 0) w.WriteHeader(200);
    if (!w.committed) {
        if (!bodyDone && !drainBody()) closeAfter = true;
        if (w.failed) return w.failed;
        if (auto err = commit({})) return err;
    } else if (!bodyDone && !drainBody()) {
        closeAfter = true;
    }
    if (w.failed) return w.failed;
    if (w.chunked && !head) {
        auto& b = res->body();
        b.data = nullptr;
        b.size = 0;
        b.more = false;
        error_code ec;
        bhttp::write(stream, *sr, ec);
        if (ec) return ioError(ec);
    }
    // A reply shorter than its declared length can only be ended by closing.
    if (w.declared >= 0 && w.written < w.declared && !head && bodyAllowed(w.status)) closeAfter = true;
    return {};
}

// drainBody discards what is left of a small request body so that the connection
// can carry the next request; false when it cannot.
bool exchange::drainBody() {
    if (bodyErr) return false;
    if (expectContinue && !sentContinue) return false;   // the client may never send it
    c.sock.readDeadline = clock::now() + srv.settings.readHeaderTimeout;
    char scratch[16384];
    std::int64_t total = 0;
    while (total <= maxDrainBytes) {
        auto r = body.Read(scratch);
        total += std::int64_t(r.n);
        if (r.err.is(errEOF)) return total <= maxDrainBytes;
        if (r.err) return false;
    }
    return false;
}

// validHost accepts what RFC 3986 allows in a host and port (RFC 9112 section 3.2);
// empty is a valid Host value.
bool validHost(std::string_view h) {
    constexpr std::string_view marks = "-._~!$&'()*+,;=%:[]";
    for (char ch : h) {
        bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum && marks.find(ch) == std::string_view::npos) return false;
    }
    return true;
}

// parseTarget fills method-independent URL fields; false for a target the server
// must refuse (RFC 9112 section 3.2).
bool parseTarget(request& r) {
    std::string_view t = r.target;
    if (t == "*") {
        if (r.method != "OPTIONS") return false;
        r.path = "*";
        return true;
    }
    if (t.empty() || t.find('#') != std::string_view::npos) return false;
    if (t.front() != '/') {
        auto colon = t.find("://");
        if (colon == std::string_view::npos) return false;
        auto scheme = t.substr(0, colon);
        if (!text::equalASCIIFold(scheme, "http") && !text::equalASCIIFold(scheme, "https")) return false;
        t.remove_prefix(colon + 3);
        auto end = t.find_first_of("/?");
        auto authority = t.substr(0, end);
        if (authority.empty() || !validHost(authority)) return false;
        r.host = std::string(authority);
        t = end == std::string_view::npos ? std::string_view() : t.substr(end);
    }
    auto q = t.find('?');
    auto rawPath = t.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
    if (rawPath.empty()) rawPath = "/";
    if (rawPath.front() != '/') return false;
    auto [decoded, err] = text::percentDecode(rawPath, false);
    if (err) return false;
    r.path = std::move(decoded);
    return true;
}

// refuse answers a request the server itself rejects and ends the connection.
void refuse(exchange& x, int status, std::string_view message) {
    std::string body = std::string(message) + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Connection: close\r\nDate: " + httpDate(std::time(nullptr)) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    x.c.sock.writeDeadline = clock::now() + x.srv.settings.readHeaderTimeout;
    x.writeRaw(out);
}

}  // namespace

namespace {

// readMore reads what the stream has into the connection buffer; false on failure.
bool readMore(server::impl& srv, conn& c) {
    c.sock.readDeadline = (c.fresh ? c.accepted : clock::now()) + srv.settings.readHeaderTimeout;
    error_code ec;
    auto n = connStream(c.sock, c.tls.get()).read_some(c.buf.prepare(16384), ec);
    c.buf.commit(n);
    return n > 0;
}

// awaitRequest waits for the first bytes of the next request: a new connection
// within the header timeout, a kept-alive one within the idle timeout, parked
// after a short while so that an idle connection holds no thread.
nextStep awaitRequest(server::impl& srv, conn& c) {
    if (c.buf.size() > 0) return nextStep::serve;
    // Decrypted or undecrypted bytes may already wait inside the TLS session.
    if (c.tls && c.tls->pending()) return readMore(srv, c) ? nextStep::serve : nextStep::close;
    if (c.fresh) {
        if (!waitFor(c.fd, POLLIN, c.accepted + srv.settings.readHeaderTimeout)) return nextStep::close;
        return readMore(srv, c) ? nextStep::serve : nextStep::close;
    }
    auto idleDeadline = c.idleDeadline;
    // A kept-alive client may stay silent for long: between requests the session holds
    // no buffers, and the next request takes them again from the allocator.
    if (c.tls) c.tls->releaseBuffers();
    auto wakeAt = std::min(idleDeadline, clock::now() + lingerBeforePark);
    if (!waitFor(c.fd, POLLIN, wakeAt)) return clock::now() >= idleDeadline ? nextStep::close : nextStep::park;
    return readMore(srv, c) ? nextStep::serve : nextStep::close;
}

error_code readRequestHeader(server::impl& srv, exchange& x) {
    auto& c = x.c;
    x.parser.header_limit(std::uint32_t(std::min<std::size_t>(srv.settings.maxHeaderBytes, UINT32_MAX)));
    x.parser.body_limit(boost::none);
    c.sock.readDeadline = (c.fresh ? c.accepted : clock::now()) + srv.settings.readHeaderTimeout;
    c.fresh = false;
    c.buf.max_size(srv.settings.maxHeaderBytes + 65536);
    error_code ec;
    bhttp::read_header(x.stream, c.buf, x.parser, ec);
    return ec;
}

// fillRequest copies the parsed header into the request; a status to refuse with, or 0.
int fillRequest(exchange& x, std::string& why) {
    auto& m = x.parser.get();
    auto& r = x.req;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    for (auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    x.http10 = m.version() < 11;
    x.head = r.method == "HEAD";
    if (m.version() / 10 != 1) {
        why = "Unsupported HTTP version";
        return 505;
    }
    auto hosts = r.headers.values("Host");
    if (hosts.size() > 1 || (hosts.empty() && !x.http10) || (!hosts.empty() && !validHost(hosts.front()))) {
        why = "Missing, repeated or invalid Host header";
        return 400;
    }
    r.host = hosts.empty() ? "" : hosts.front();
    if (!parseTarget(r)) {
        why = "Invalid request target";
        return 400;
    }
    auto te = r.headers.get("Transfer-Encoding");
    if (r.headers.has("Transfer-Encoding") && !text::equalASCIIFold(te, "chunked")) {
        why = "Unsupported transfer encoding";
        return 501;
    }
    r.contentLength = x.parser.chunked() ? -1 : std::int64_t(x.parser.content_length().value_or(0));
    x.expectContinue = !x.http10 && hasToken(r.headers.get("Expect"), "100-continue") && !x.parser.is_done();
    if (!m.keep_alive()) x.closeAfter = true;
    r.remoteAddr = x.c.remote;
    r.tls = x.c.tls != nullptr;
    r.body = &x.body;
    return 0;
}

// serveRequest reads and answers one request; false when the connection must close.
bool serveRequest(server::impl& srv, conn& c) {
    auto x = std::make_unique<exchange>(srv, c);
    if (auto ec = readRequestHeader(srv, *x)) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
            refuse(*x, 431, "Request Header Fields Too Large");
        else if (ec == bhttp::error::bad_version)
            refuse(*x, 505, "Unsupported HTTP version");
        else if (ec != asio::error::timed_out && ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message && ec.category() != boost::system::system_category())
            refuse(*x, 400, "Malformed request");
        return false;
    }
    // Only a whole header makes the connection active: a stop closes connections that
    // are still sending one, as it closes idle ones.
    {
        std::lock_guard lock(c.mu);
        if (c.cut) return false;
        c.state = connState::active;
    }
    srv.hook(connState::active);
    std::string why;
    if (int status = fillRequest(*x, why)) {
        refuse(*x, status, why);
        return false;
    }
    // The request's context is its own, not a child of a server-wide one: a stop ends
    // it through the connection, and requests share no lock.
    auto rc = withCancel(background());
    x->req.ctx = rc.ctx;
    c.sock.readDeadline = clock::time_point::max();
    c.sock.writeDeadline = clock::time_point::max();
    bool cut;
    {
        std::lock_guard lock(c.mu);
        c.cancelRequest = rc.cancel;
        cut = c.cut;
    }
    if (cut) rc.cancel();
    if (srv.shuttingDown) x->closeAfter = true;
    if (x->parser.is_done()) x->markBodyDone();
    srv.settings.handler->ServeHTTP(x->w, x->req);
    {
        std::lock_guard lock(c.mu);
        c.watching = false;
        c.watchFrom = clock::time_point::max();
        c.cancelRequest = {};
    }
    if (srv.shuttingDown) x->closeAfter = true;
    // A client that stops reading must not hold the thread forever once the
    // handler is done.
    if (c.sock.writeDeadline == clock::time_point::max()) c.sock.writeDeadline = clock::now() + srv.settings.idleTimeout;
    auto err = x->finish();
    rc.cancel();
    return !err && !x->closeAfter;
}

// lingerClose lets the reply reach a client that may still be sending, so that
// unread input does not turn the close into a reset that destroys the reply.
void lingerClose(conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    auto until = clock::now() + closeLinger;
    char scratch[16384];
    for (int i = 0; i < 256; i++) {
        if (!waitFor(c.fd, POLLIN, until)) return;
        auto n = ::recv(c.fd, scratch, sizeof scratch, 0);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return;
    }
}

}  // namespace

// serveLoop answers the requests of a connection until it parks or must close.
nextStep server::impl::serveLoop(conn& c, bool& linger) {
    if (c.tls && c.fresh) {
        c.sock.readDeadline = c.accepted + settings.readHeaderTimeout;
        c.sock.writeDeadline = c.sock.readDeadline;
        error_code ec;
        c.tls->handshake(ec);
        if (ec) return nextStep::close;
    }
    for (;;) {
        auto step = awaitRequest(*this, c);
        if (step != nextStep::serve) return step;
        if (!serveRequest(*this, c)) {
            std::lock_guard lock(c.mu);
            linger = !c.cut;
            return nextStep::close;
        }
        c.idleDeadline = clock::now() + settings.idleTimeout;
        {
            // A stop that found this connection active sees it idle from here on.
            std::lock_guard lock(c.mu);
            c.state = connState::idle;
            if (shuttingDown) return nextStep::close;
        }
        hook(connState::idle);
    }
}

void server::impl::runConn(conn& c) {
    auto step = nextStep::close;
    try {
        bool linger = false;
        step = serveLoop(c, linger);
        if (step == nextStep::close && c.tls && !c.fresh) {
            // Send close_notify without waiting for the client's.
            c.sock.readDeadline = clock::now();
            c.sock.writeDeadline = clock::now() + std::chrono::milliseconds(200);
            error_code ec;
            c.tls->shutdown(ec);
        }
        if (linger) lingerClose(c);
    } catch (...) {
        step = nextStep::close;
    }
    finishConn(c, step == nextStep::park);
}

void server::impl::finishConn(conn& c, bool park) {
    if (park && c.buf.size() == 0) c.buf.shrink_to_fit();   // a parked connection keeps no buffer
    std::unique_ptr<conn> closing;
    {
        std::lock_guard lock(mu);
        bool cut;
        {
            std::lock_guard connLock(c.mu);
            cut = c.cut;
        }
        if (park && !cut && !shuttingDown) {
            c.parked = true;
        } else {
            auto it = conns.find(&c);
            // A socket the watcher is polling is closed by the watcher, so that its
            // number is not reused under that poll; any other is closed here, and the
            // watcher, which looks at every connection each time it wakes, need not wake.
            if (c.polled) graveyard.push_back(std::move(it->second));
            else closing = std::move(it->second);
            conns.erase(it);
        }
    }
    if (!closing) return wakeWatcher();
    closeConns(std::span(&closing, 1));
}

void server::impl::start(std::unique_ptr<conn> c) {
    hook(connState::newConn);
    auto* raw = c.get();
    {
        std::lock_guard lock(mu);
        open++;
        conns.emplace(raw, std::move(c));
        bool started = !shuttingDown && assign(*raw);
        if (!started) {
            graveyard.push_back(std::move(conns[raw]));
            conns.erase(raw);
        }
        // A running connection matters to the watcher only once its handler has run
        // for watchDelay, so a watcher that looks again by then need not be woken.
        if (started && watcherWakes <= clock::now() + watchDelay) return;
    }
    wakeWatcher();
}

// assign gives c to a spare worker, or to a new one; with mu held, so that a new
// thread's handle is stored before the thread can look at it.
bool server::impl::assign(conn& c) {
    if (!spare.empty()) {
        auto* w = spare.back();
        spare.pop_back();
        w->next = &c;
        w->wake.notify_one();
        return true;
    }
    auto& w = workers.emplace_back();
    w.next = &c;
    if (w.t.start([this, &w] { workLoop(w); }, connStackBytes)) return true;
    workers.pop_back();
    return false;
}

void server::impl::workLoop(worker& w) {
    std::unique_lock lock(mu);
    while (w.next) {
        auto* c = std::exchange(w.next, nullptr);
        lock.unlock();
        runConn(*c);   // the connection is not touched once it is parked or closed
        lock.lock();
        if (stopWorkers || spare.size() >= maxSpareWorkers) break;
        spare.push_back(&w);
        w.wake.wait_for(lock, spareWorkerWait, [&] { return w.next || stopWorkers; });
        if (!w.next) std::erase(spare, &w);
    }
    // The watcher joins the thread; the rest of this function touches no member.
    finished.push_back(w.t);
    workers.remove_if([&](const worker& x) { return &x == &w; });
    changed.notify_all();
    lock.unlock();
    wakeWatcher();
}

// reap joins the threads that have ended and closes the connections that were left
// to the watcher: those whose sockets it was polling, so that a descriptor it polls is
// never reused behind its back, and those cut while parked.
void server::impl::reap() {
    std::vector<std::unique_ptr<conn>> dead;
    std::vector<thread> done;
    {
        std::lock_guard lock(mu);
        dead.swap(graveyard);
        done.swap(finished);
    }
    for (auto& t : done) t.join();
    // Taken out of the parked set before the close: a child process that has not yet
    // reached exec may hold the socket open, and the set would keep reporting it.
    for (auto& c : dead)
        if (c->inParkedSet) removeParked(parkedSet, c->fd);
    if (!dead.empty()) closeConns(dead);
}

void server::impl::closeConns(std::span<std::unique_ptr<conn>> dead) {
    for (auto& c : dead) {
        c->tls.reset();
        ::close(c->fd);
        hook(connState::closed);
    }
    std::lock_guard lock(mu);
    open -= std::int64_t(dead.size());
    changed.notify_all();
}

void server::impl::cutAll(bool idleOnly) {
    std::vector<canceler> cancels;
    {
        std::lock_guard lock(mu);
        for (auto it = conns.begin(); it != conns.end();) {
            auto& c = *it->second;
            {
                std::lock_guard connLock(c.mu);
                bool idle = c.state == connState::newConn || c.state == connState::idle;
                if (idleOnly && !idle) {
                    ++it;
                    continue;
                }
                c.cut = true;
                if (!idleOnly) cancels.push_back(c.cancelRequest);
            }
            ::shutdown(c.fd, SHUT_RDWR);   // wakes the connection's blocked call
            if (c.parked) {
                graveyard.push_back(std::move(it->second));
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& cancel : cancels) cancel();
    wakeWatcher();
}

// pollSet lists the wake pipe, every parked connection (for its next request) and
// every running one (for its client going away); it returns the earliest idle
// deadline, or max.
clock::time_point server::impl::pollSet(std::vector<pollfd>& fds, std::vector<watched>& who) {
    auto now = clock::now();
    auto next = clock::time_point::max();
    fds.assign(1, pollfd{watchWake[0], POLLIN, 0});
    who.assign(1, watched{nullptr, false});
    if (parkedSet >= 0) {
        fds.push_back({parkedSet, POLLIN, 0});
        who.push_back({nullptr, true});
    }
    parkedDeadline = clock::time_point::max();
    for (auto& [raw, c] : conns) {
        if (c->parked) {
            parkedDeadline = std::min(parkedDeadline, c->idleDeadline);
            if (c->inParkedSet) continue;
            if (parkedSet >= 0 && addParked(parkedSet, c->fd, raw)) {
                c->inParkedSet = true;
                continue;
            }
            fds.push_back({c->fd, short(POLLIN | peerClosedEvents), 0});
            who.push_back({raw, true});
            c->polled = true;
            continue;
        }
        // Requests start and end without telling the watcher, which looks again within
        // watchDelay while any runs: so a request is no other thread's business unless
        // its handler runs long.
        std::lock_guard lock(c->mu);
        if (c->peerGone) continue;   // nothing more to learn until it closes
        if (c->state == connState::active && c->watchFrom <= now) {
            fds.push_back({c->fd, peerClosedEvents, 0});
            who.push_back({raw, false});
            c->polled = true;
        } else {
            next = std::min({next, c->watchFrom, now + watchDelay});
        }
    }
    return std::min(next, parkedDeadline);
}

// dispatch acts on what poll and the parked set reported: a parked connection with
// input resumes on a free thread, one that was closed or timed out goes, and a running
// request whose client left is cancelled once its body has been read.
void server::impl::dispatch(const std::vector<pollfd>& fds, const std::vector<watched>& who) {
    std::vector<canceler> cancels;
    {
        std::lock_guard lock(mu);
        auto now = clock::now();
        // A parked connection with input resumes; one whose client left, or whose idle
        // time is up, goes. Either way it leaves the parked set first.
        auto settleParked = [&](auto it, bool input, bool other) {
            auto& c = *it->second;
            if (!input && !other && now < c.idleDeadline) return;
            if (c.inParkedSet) {
                removeParked(parkedSet, c.fd);
                c.inParkedSet = false;
            }
            c.parked = false;
            if (input && assign(c)) return;
            graveyard.push_back(std::move(it->second));
            conns.erase(it);
        };
        if (parkedSet >= 0 && fds.size() > 1 && fds[1].revents) {
            parkedEvent evs[256];
            auto n = takeParked(parkedSet, evs, 256);
            for (std::size_t i = 0; i < n; i++) {
                auto it = conns.find(static_cast<conn*>(evs[i].tag));
                if (it == conns.end() || !it->second->parked) continue;   // cut meanwhile
                settleParked(it, evs[i].input, evs[i].other);
            }
        }
        if (parkedSet >= 0 && now >= parkedDeadline) {
            for (auto it = conns.begin(); it != conns.end();) {
                auto cur = it++;
                auto& c = *cur->second;
                if (c.parked && c.inParkedSet && now >= c.idleDeadline) settleParked(cur, false, false);
            }
        }
        for (std::size_t i = 1; i < fds.size(); i++) {
            if (!who[i].c) continue;   // the parked set, settled above
            auto it = conns.find(who[i].c);
            if (it == conns.end()) continue;   // closed meanwhile
            auto& c = *it->second;
            c.polled = false;
            short ev = fds[i].revents;
            if (who[i].parked) {
                if (c.parked) settleParked(it, (ev & POLLIN) != 0, ev != 0);
                continue;
            }
            if (ev) {
                std::lock_guard connLock(c.mu);
                c.peerGone = true;
                if (c.watching) cancels.push_back(c.cancelRequest);
            }
        }
    }
    for (auto& cancel : cancels) cancel();
}

void server::impl::watchLoop() {
    std::vector<pollfd> fds;
    std::vector<watched> who;
    for (;;) {
        reap();
        clock::time_point next;
        {
            std::lock_guard lock(mu);
            if (stopWatcher && conns.empty() && graveyard.empty() && finished.empty()) return;
            next = pollSet(fds, who);
            watcherWakes = next;
        }
        if (::poll(fds.data(), nfds_t(fds.size()), pollMillis(next)) < 0) continue;
        if (fds[0].revents) {
            char scratch[256];
            for (int i = 0; i < 1024 && ::read(watchWake[0], scratch, sizeof scratch) > 0; i++) {
            }
        }
        dispatch(fds, who);
    }
}

namespace {

bool makePipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; i++) {
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
}

}  // namespace

server::server(serverSettings settings) : p(std::make_unique<impl>(std::move(settings))) {
    if (!makePipe(p->acceptWake) || !makePipe(p->watchWake)) {
        p->startErr = sysError("http: pipe", "", errno);
        return;
    }
    if (p->settings.tls) {
        p->ssl.reset(SSL_CTX_new(TLS_server_method()));
        if (!p->ssl) {
            ERR_clear_error();
            p->startErr = newError("http: could not create the TLS context");
        } else {
            p->startErr = tls::configureServer(*p->settings.tls, p->ssl.get());
            // Records are read ahead into a buffer of several records, so a body
            // arrives in few receive calls; the buffer goes when the connection parks.
            SSL_CTX_set_read_ahead(p->ssl.get(), 1);
            SSL_CTX_set_default_read_buffer_len(p->ssl.get(), tlsReadBytes);
        }
    }
    p->parkedSet = newParkedSet();   // without one, the watcher polls parked sockets itself
    if (!p->watcher.start([this] { p->watchLoop(); }, connStackBytes))
        p->startErr = newError("http: could not start the connection watcher");
}

server::~server() {
    close();
    {
        std::unique_lock lock(p->mu);
        p->changed.wait(lock, [&] { return p->open == 0 && p->serving == 0; });
        p->stopWorkers = true;
        for (auto* w : p->spare) w->wake.notify_one();
        p->changed.wait(lock, [&] { return p->workers.empty(); });
        p->stopWatcher = true;
    }
    if (p->watchWake[1] >= 0) p->wakeWatcher();
    p->watcher.join();
    for (int fd : {p->acceptWake[0], p->acceptWake[1], p->watchWake[0], p->watchWake[1], p->parkedSet})
        if (fd >= 0) ::close(fd);
}

error server::serve(listener& l) {
    {
        std::lock_guard lock(p->mu);
        if (p->shuttingDown) return errServerClosed;
        p->serving++;
    }
    struct leave {
        impl* p;
        ~leave() {
            std::lock_guard lock(p->mu);
            p->serving--;
            p->changed.notify_all();
        }
    } guard{p.get()};
    if (p->startErr) return p->startErr;
    if (!p->settings.handler) return newError("http: server has no handler", errKind::invalid);
    int backoffMs = 0;
    for (;;) {
        pollfd fds[2] = {{l.fd(), POLLIN, 0}, {p->acceptWake[0], POLLIN, 0}};
        int n = ::poll(backoffMs > 0 ? fds + 1 : fds, backoffMs > 0 ? 1 : 2, backoffMs > 0 ? backoffMs : -1);
        if (fds[1].revents) {
            l.close();   // refuse new connections instead of leaving them in the backlog
            return errServerClosed;
        }
        if (n < 0 && errno != EINTR) return sysError("http: poll", "", errno);
        if (n <= 0 && backoffMs == 0) continue;
        sockaddr_in peer{};
        int fd = acceptConn(l.fd(), peer);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory is temporary: wait before trying again.
                backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
                continue;
            }
            {
                std::lock_guard lock(p->mu);
                if (p->shuttingDown) return errServerClosed;
            }
            return sysError("accept", "", e);
        }
        backoffMs = 0;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<conn>(fd, p->ioc);
        c->remote = addrText(peer);
        c->accepted = clock::now();
        c->buf.max_size(p->settings.maxHeaderBytes + 65536);
        if (p->ssl) {
            c->tls = std::make_unique<tlsStream>(p->ssl.get(), c->sock);
            if (!c->tls->valid()) {
                ::close(fd);
                continue;
            }
        }
        p->start(std::move(c));
    }
}

error server::shutdown(clock::time_point deadline) {
    {
        std::lock_guard lock(p->mu);
        p->shuttingDown = true;
    }
    char b = 1;
    [[maybe_unused]] auto n = ::write(p->acceptWake[1], &b, 1);
    p->cutAll(true);
    std::unique_lock lock(p->mu);
    auto gone = [&] { return p->open == 0 && p->serving == 0; };
    if (deadline == clock::time_point::max()) p->changed.wait(lock, gone);
    else p->changed.wait_until(lock, deadline, gone);
    return gone() ? error() : errDeadlineExceeded;
}

void server::close() {
    {
        std::lock_guard lock(p->mu);
        p->shuttingDown = true;
    }
    if (p->acceptWake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(p->acceptWake[1], &b, 1);
    }
    p->cutAll(false);   // also ends every running request's context
}

}  // namespace tolvo::http
