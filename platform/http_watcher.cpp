// The connections' threads and the watcher. Each connection has a thread while it has
// work; a connection idle between requests for a while is parked with the one watcher
// thread, which also notices clients that go away while their handler runs.
#include "platform/http_internal.h"
#include "platform/linuxcalls.h"

#include <sys/socket.h>
#ifdef TOLVO_LINUX_CALLS
#include <sys/epoll.h>
#endif
#include <unistd.h>

#include <algorithm>

namespace tolvo::http {

namespace {

// Threads kept for the next connection, and how long each waits for one; a spare
// thread's stack costs only the pages it has touched.
constexpr std::size_t maxSpareWorkers = 16;
constexpr auto spareWorkerWait = std::chrono::seconds(5);

#ifdef POLLRDHUP
constexpr short peerClosedEvents = POLLRDHUP;
#else
constexpr short peerClosedEvents = 0;
#endif

struct parkedEvent {
    void* tag;
    bool input;   // a request has begun to arrive
    bool other;   // the client closed, or the socket failed
};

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

}  // namespace

int newParkedSet() {
#ifdef TOLVO_LINUX_CALLS
    return ::epoll_create1(EPOLL_CLOEXEC);
#else
    return -1;
#endif
}

void server::impl::wakeWatcher() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(watchWake[1], &b, 1);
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

}  // namespace tolvo::http
