// The forms of the poller; which one a build takes is decided here alone.
#include "platform/http_poller.h"
#include "platform/linuxcalls.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(TOLVO_LINUX_CALLS)
#include <sys/epoll.h>
#define TOLVO_POLLER_EPOLL 1
#elif defined(__APPLE__)
#include <sys/event.h>
#define TOLVO_POLLER_KQUEUE 1
#endif

#include <algorithm>
#include <cerrno>

namespace tolvo::http {

namespace {

bool openPipe(int& r, int& w) {
    int p[2];
    if (::pipe(p) != 0) return false;
    for (int fd : p) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    r = p[0];
    w = p[1];
    return true;
}

}  // namespace

int pollMillis(clock::time_point deadline) {
    if (deadline == clock::time_point::max()) return -1;
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<std::int64_t>(ms, 1 << 30));
}

poller::poller() {
    if (!openPipe(wakeRead, wakeWrite)) return;
#if defined(TOLVO_POLLER_EPOLL)
    set = ::epoll_create1(EPOLL_CLOEXEC);
    failed = set < 0;
#elif defined(TOLVO_POLLER_KQUEUE)
    set = ::kqueue();   // a kqueue is not inherited by a child
    failed = set < 0;
#endif
    if (!failed && !add(wakeRead, &wakeRead, true)) failed = true;
}

poller::~poller() {
    for (int fd : {set, wakeRead, wakeWrite})
        if (fd >= 0) ::close(fd);
}

bool poller::valid() const { return wakeRead >= 0 && !failed; }

void poller::wake() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite, &b, 1);
}

void poller::drainWake() {
    char scratch[256];
    for (int i = 0; i < 1024 && ::read(wakeRead, scratch, sizeof scratch) > 0; i++) {
    }
}

#if defined(TOLVO_POLLER_EPOLL) || defined(TOLVO_POLLER_KQUEUE)
namespace {
constexpr std::size_t batch = 256;   // events taken from the kernel in one wait
}
#endif

#if defined(TOLVO_POLLER_EPOLL)

// Level-triggered: a socket keeps reporting until it is read or removed.
bool poller::add(int fd, void* tag, bool input) {
    epoll_event e{};
    e.events = input ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
    e.data.ptr = tag;
    return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &e) == 0;
}

void poller::remove(int fd) { ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr); }

// A kept socket is edge-triggered, so that it can stay registered while its task runs;
// room to write joins once the task first waits for it.
bool poller::expect(kept& k, int fd, void* tag, bool output) {
    bool same = k.fd == fd;
    if (same && (k.output || !output)) return true;
    if (!same) forget(k);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (output ? std::uint32_t(EPOLLOUT) : 0u);
    e.data.ptr = tag;
    if (::epoll_ctl(set, same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) return false;
    k.fd = fd;
    k.output = output;
    return true;
}

void poller::forget(kept& k) {
    if (k.fd < 0) return;
    ::epoll_ctl(set, EPOLL_CTL_DEL, k.fd, nullptr);
    k = {};
}

std::size_t poller::wait(std::span<event> out, clock::time_point deadline) {
    epoll_event evs[batch];
    int n = ::epoll_wait(set, evs, int(std::min(out.size(), batch)), pollMillis(deadline));
    std::size_t k = 0;
    for (int i = 0; i < n; i++) {
        if (evs[i].data.ptr == &wakeRead) {
            drainWake();
            continue;
        }
        out[k++] = {evs[i].data.ptr, (evs[i].events & EPOLLIN) != 0,
                    (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, (evs[i].events & EPOLLOUT) != 0};
    }
    return k;
}

#elif defined(TOLVO_POLLER_KQUEUE)

// EVFILT_READ reports the bytes waiting and sets EV_EOF once the client shut its side
// (or the socket failed). A socket watched for its close alone is edge-triggered
// (EV_CLEAR), so bytes that wait for a running request report once, not on every wait;
// its input flag then means nothing, as the caller knows.
namespace {

void setRead(struct kevent& k, int fd, void* tag, bool input) {
    EV_SET(&k, uintptr_t(fd), EVFILT_READ, EV_ADD | (input ? 0 : EV_CLEAR), 0, 0, tag);
}

}  // namespace

bool poller::add(int fd, void* tag, bool input) {
    struct kevent k;
    setRead(k, fd, tag, input);
    return ::kevent(set, &k, 1, nullptr, 0, nullptr) == 0;
}

// A kept socket's input is edge-triggered (EV_CLEAR), so that it can stay registered
// while its task runs; room to write is asked for one wait at a time (EV_ONESHOT), as a
// send buffer changes on every acknowledgement.
bool poller::expect(kept& k, int fd, void* tag, bool output) {
    if (k.fd != fd) {
        forget(k);
        struct kevent e;
        EV_SET(&e, uintptr_t(fd), EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, tag);
        if (::kevent(set, &e, 1, nullptr, 0, nullptr) != 0) return false;
        k.fd = fd;
    }
    if (!output) return true;
    struct kevent e;
    EV_SET(&e, uintptr_t(fd), EVFILT_WRITE, EV_ADD | EV_ONESHOT, 0, 0, tag);
    if (::kevent(set, &e, 1, nullptr, 0, nullptr) != 0) return false;
    k.output = true;
    return true;
}

void poller::forget(kept& k) {
    if (k.fd < 0) return;
    struct kevent e;
    EV_SET(&e, uintptr_t(k.fd), EVFILT_READ, EV_DELETE, 0, 0, nullptr);
    ::kevent(set, &e, 1, nullptr, 0, nullptr);
    if (k.output) {   // gone already when it fired
        EV_SET(&e, uintptr_t(k.fd), EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
        ::kevent(set, &e, 1, nullptr, 0, nullptr);
    }
    k = {};
}

void poller::remove(int fd) {
    struct kevent k;
    EV_SET(&k, uintptr_t(fd), EVFILT_READ, EV_DELETE, 0, 0, nullptr);
    ::kevent(set, &k, 1, nullptr, 0, nullptr);
    EV_SET(&k, uintptr_t(fd), EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
    ::kevent(set, &k, 1, nullptr, 0, nullptr);
}

std::size_t poller::wait(std::span<event> out, clock::time_point deadline) {
    struct kevent evs[batch];
    int ms = pollMillis(deadline);
    timespec ts{ms / 1000, long(ms % 1000) * 1000000};
    int n = ::kevent(set, nullptr, 0, evs, int(std::min(out.size(), batch)), ms < 0 ? nullptr : &ts);
    std::size_t k = 0;
    for (int i = 0; i < n; i++) {
        if (evs[i].udata == &wakeRead) {
            drainWake();
            continue;
        }
        bool eof = (evs[i].flags & (EV_EOF | EV_ERROR)) != 0;
        if (evs[i].filter == EVFILT_WRITE) out[k++] = {evs[i].udata, false, eof, true};
        else out[k++] = {evs[i].udata, evs[i].data > 0 || eof, eof};
    }
    return k;
}

#else

// The poll form keeps its own list and polls all of it on every wait.
namespace {
#ifdef POLLRDHUP
constexpr short peerClosedEvents = POLLRDHUP;
#else
constexpr short peerClosedEvents = 0;   // a reset shows as POLLHUP or POLLERR, a plain close not at all
#endif
}  // namespace

bool poller::add(int fd, void* tag, bool input) {
    if (where.count(fd)) return false;
    where[fd] = entries.size();
    entries.push_back({fd, tag, input});
    return true;
}

bool poller::expect(kept& k, int fd, void* tag, bool output) {
    if (k.fd != fd) {
        forget(k);
        if (!add(fd, tag, false)) return false;
        entries.back().once = true;
        k.fd = fd;
    }
    auto& e = entries[where[fd]];
    e.armed = true;
    e.input = !output;
    e.output = output;
    k.output = output;
    return true;
}

void poller::forget(kept& k) {
    if (k.fd < 0) return;
    remove(k.fd);
    k = {};
}

void poller::remove(int fd) {
    auto it = where.find(fd);
    if (it == where.end()) return;
    auto i = it->second;
    where.erase(it);
    if (i + 1 != entries.size()) {
        entries[i] = entries.back();
        where[entries[i].fd] = i;
    }
    entries.pop_back();
}

std::size_t poller::wait(std::span<event> out, clock::time_point deadline) {
    std::vector<pollfd> fds(entries.size());
    // poll passes over a negative descriptor: a kept socket that no wait expects.
    for (std::size_t i = 0; i < entries.size(); i++)
        fds[i] = {entries[i].once && !entries[i].armed ? -1 : entries[i].fd,
                  short((entries[i].input ? POLLIN : 0) | (entries[i].output ? POLLOUT : 0) | peerClosedEvents), 0};
    if (::poll(fds.data(), nfds_t(fds.size()), pollMillis(deadline)) <= 0) return 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < fds.size() && k < out.size(); i++) {
        short ev = fds[i].revents;
        if (!ev) continue;
        if (entries[i].tag == &wakeRead) {
            drainWake();
            continue;
        }
        entries[i].armed = false;
        out[k++] = {entries[i].tag, (ev & POLLIN) != 0, (ev & (peerClosedEvents | POLLHUP | POLLERR | POLLNVAL)) != 0,
                    (ev & POLLOUT) != 0};
    }
    return k;
}

#endif

}  // namespace tolvo::http
