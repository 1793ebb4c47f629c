// The connections' threads and the watcher. Each connection has a thread while it has
// work; a connection idle between requests for a while is parked with the one watcher
// thread, which also notices clients that go away while their handler runs.
#include "platform/http_internal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tolvo::http {

namespace {

// Threads kept for the next connection, and how long each waits for one; a spare
// thread's stack costs only the pages it has touched.
constexpr std::size_t maxSpareWorkers = 16;
constexpr auto spareWorkerWait = std::chrono::seconds(5);

}  // namespace

void server::impl::wakeWatcher() { watchSet.wake(); }

void server::impl::unwatch(conn& c) {
    if (!c.registered) return;
    watchSet.remove(c.fd);
    c.registered = false;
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
            // A socket in the watcher's poller is closed by the watcher, once it has
            // left the poller; any other is closed here, and the watcher, which looks at
            // every connection each time it wakes, need not wake.
            if (c.registered) graveyard.push_back(std::move(it->second));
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
    // A client that has sent nothing yet waits in the poller, like a parked connection,
    // until its first bytes or the header timeout: so connections that never begin
    // their handshake or request cost no thread.
    pollfd first{raw->fd, POLLIN, 0};
    bool waiting = ::poll(&first, 1, 0) == 0;
    {
        std::lock_guard lock(mu);
        open++;
        conns.emplace(raw, std::move(c));
        bool started = !shuttingDown && (waiting || assign(*raw));
        if (!started) {
            graveyard.push_back(std::move(conns[raw]));
            conns.erase(raw);
        } else if (waiting) {
            raw->idleDeadline = raw->accepted + settings.readHeaderTimeout;
            raw->parked = true;
        }
        // A running connection matters to the watcher only once its handler has run
        // for watchDelay, so a watcher that looks again by then need not be woken.
        if (started && !waiting && watcherWakes <= clock::now() + watchDelay) return;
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
    // Taken out of the poller before the close: a child process that has not yet
    // reached exec may hold the socket open, and the poller would keep reporting it.
    for (auto& c : dead) unwatch(*c);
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

// refresh brings the poller in step with the connections: a parked one is watched for
// its next request, a request whose handler has run for watchDelay for its client going
// away. It returns when to look again: the earliest idle deadline of a parked
// connection, or when a running request is due to be watched, or max.
clock::time_point server::impl::refresh() {
    auto now = clock::now();
    auto next = clock::time_point::max();
    parkedDeadline = clock::time_point::max();
    for (auto& [raw, c] : conns) {
        if (c->parked) {
            if (!c->registered || !c->watchInput) {
                bool ok = c->registered ? watchSet.change(c->fd, raw, true) : watchSet.add(c->fd, raw, true);
                c->registered = c->registered || ok;
                c->watchInput = ok;
                if (!ok) c->idleDeadline = now;   // a connection nothing watches goes at once
            }
            parkedDeadline = std::min(parkedDeadline, c->idleDeadline);
            continue;
        }
        // Requests start and end without telling the watcher, which looks again within
        // watchDelay while any runs: so a request is no other thread's business unless
        // its handler runs long. Once watched, a connection stays in the poller until it
        // parks, closes or its client leaves.
        if (c->registered) continue;
        std::lock_guard lock(c->mu);
        if (c->peerGone) continue;   // nothing more to learn until it closes
        if (c->state == connState::active && c->watchFrom <= now) {
            if (watchSet.add(c->fd, raw, false)) {
                c->registered = true;
                c->watchInput = false;
            }
        } else {
            next = std::min({next, c->watchFrom, now + watchDelay});
        }
    }
    return std::min(next, parkedDeadline);
}

// dispatch acts on what the poller reported: a parked connection with input resumes on
// a free thread, one that was closed or timed out goes, and a running request whose
// client left is cancelled once its body has been read.
void server::impl::dispatch(std::span<const poller::event> evs) {
    std::vector<canceler> cancels;
    {
        std::lock_guard lock(mu);
        auto now = clock::now();
        // A parked connection with input resumes; one whose client left, or whose idle
        // time is up, goes. Either way it leaves the poller first.
        auto settleParked = [&](auto it, bool input, bool closed) {
            auto& c = *it->second;
            if (!input && !closed && now < c.idleDeadline) return;
            unwatch(c);
            c.parked = false;
            if (input && assign(c)) return;
            graveyard.push_back(std::move(it->second));
            conns.erase(it);
        };
        for (auto& e : evs) {
            auto it = conns.find(static_cast<conn*>(e.tag));
            if (it == conns.end()) continue;   // cut or closed meanwhile
            auto& c = *it->second;
            if (c.parked) {
                settleParked(it, e.input, e.closed);
                continue;
            }
            if (!e.closed) continue;   // bytes of a request that follows
            unwatch(c);
            std::lock_guard connLock(c.mu);
            c.peerGone = true;
            if (c.watching) cancels.push_back(c.cancelRequest);
        }
        if (now >= parkedDeadline) {
            for (auto it = conns.begin(); it != conns.end();) {
                auto cur = it++;
                if (cur->second->parked) settleParked(cur, false, false);
            }
        }
    }
    for (auto& cancel : cancels) cancel();
}

void server::impl::watchLoop() {
    std::vector<poller::event> evs(256);
    for (;;) {
        reap();
        clock::time_point next;
        {
            std::lock_guard lock(mu);
            if (stopWatcher && conns.empty() && graveyard.empty() && finished.empty()) return;
            next = refresh();
            watcherWakes = next;
        }
        auto n = watchSet.wait(evs, next);
        dispatch(std::span(evs.data(), n));
    }
}

}  // namespace tolvo::http
