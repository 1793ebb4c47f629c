// The listener, and the server's start and stop: accepting connections, handing them
// to their threads, and the graceful stop that lets running requests finish.
#include "platform/http_internal.h"
#include "platform/linuxcalls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace tolvo::http {

namespace {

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

// spareDescriptors keeps a few descriptors aside while the server accepts: at the
// open-file limit they make room to take a waiting connection and close it at once,
// where it would otherwise hang in the backlog until its client gives up.
class spareDescriptors {
public:
    spareDescriptors() { refill(); }
    ~spareDescriptors() { release(); }
    spareDescriptors(const spareDescriptors&) = delete;
    spareDescriptors& operator=(const spareDescriptors&) = delete;
    void release() {
        for (int& fd : fds)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    void refill() {
        for (int& fd : fds)
            if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

private:
    int fds[4] = {-1, -1, -1, -1};
};

// turnAway takes one waiting connection with the spare descriptors and closes it;
// false when none could be taken.
bool turnAway(int lfd, spareDescriptors& spare) {
    spare.release();
    sockaddr_in peer{};
    int fd = acceptConn(lfd, peer);
    if (fd >= 0) ::close(fd);
    spare.refill();
    return fd >= 0;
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

bool makePipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; i++) {
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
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

server::server(serverSettings settings) : p(std::make_unique<impl>(std::move(settings))) {
    if (!makePipe(p->acceptWake)) {
        p->startErr = sysError("http: pipe", "", errno);
        return;
    }
    if (p->settings.tls) p->startErr = newTLSContext(*p->settings.tls, p->ssl);
    // A loop for every two cores: the blocking threads, the host application and the
    // clients on the same machine need the others, and a loop woken for a request then
    // finds a core at once instead of waiting for one.
    auto cores = std::max(1u, std::thread::hardware_concurrency());
    auto loops = p->settings.loops > 0 ? p->settings.loops : std::size_t(cores + 1) / 2;
    p->loops = std::make_unique<loopSet>(loops, connStackBytes, maxBlockingThreads);
    if (!p->loops->valid()) p->startErr = newError("http: could not start the loop threads");
}

server::~server() {
    close();
    {
        std::unique_lock lock(p->mu);
        p->changed.wait(lock, [&] { return p->open == 0 && p->serving == 0; });
    }
    p->loops.reset();   // the loops have closed their connections; their last steps end here
    for (int fd : {p->acceptWake[0], p->acceptWake[1]})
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
    spareDescriptors spare;
    int backoffMs = 0;
    for (;;) {
        if (auto bound = p->connectionBound(); bound > 0) {
            // At the bound new clients wait in the backlog, where the kernel holds them
            // at no cost of ours, until a connection closes; the spare descriptors are
            // for the limit reached by other means (another process's share, a lowered
            // limit).
            std::unique_lock lock(p->mu);
            p->changed.wait(lock, [&] { return p->open < bound || p->shuttingDown; });
            if (p->shuttingDown) {
                lock.unlock();
                l.close();
                return errServerClosed;
            }
        }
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
            if ((e == EMFILE || e == ENFILE) && turnAway(l.fd(), spare)) continue;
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
        p->start(std::move(c));
    }
}

error server::shutdown(clock::time_point deadline) {
    {
        std::lock_guard lock(p->mu);
        p->shuttingDown = true;
        p->changed.notify_all();   // an accept loop paused at the bound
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
        p->changed.notify_all();
    }
    if (p->acceptWake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(p->acceptWake[1], &b, 1);
    }
    p->cutAll(false);   // also ends every running request's context
}

}  // namespace tolvo::http