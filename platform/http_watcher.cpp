// The connections' tasks and the watcher. Each connection is a task on a loop while it
// has work; a connection idle between requests for a while is parked with the one
// watcher thread, which also notices clients that go away while their handler runs.
#include "platform/http_internal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tolvo::http {

namespace {

// tick is the first multiple of watchDelay after t: running requests are looked at on
// these ticks together, so that many cost the watcher one wake-up, not one each.
clock::time_point tick(clock::time_point t) {
    auto d = t.time_since_epoch();
    return clock::time_point(std::chrono::duration_cast<clock::duration>((d / watchDelay + 1) * watchDelay));
}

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
            arrivals.push_back(&c);
        } else {
            auto it = conns.find(&c);
            // A socket in the watcher's poller is closed by the watcher, once it has
            // left the poller; any other is closed here, and its timers, which the
            // watcher drops when they come due, need no wake-up.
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
    // A client that has sent nothing yet, or only part of its TLS hello, waits in the
    // poller, like a parked connection, until its first bytes (its whole hello) or the
    // header timeout: so connections that never begin or never finish sending their
    // hello or request cost no thread.
    bool waiting, failed = false;
    if (ssl) {
        auto progress = gatherHello(raw->fd, raw->hello);
        waiting = progress == helloProgress::more;
        failed = progress == helloProgress::failed;
    } else {
        pollfd first{raw->fd, POLLIN, 0};
        waiting = ::poll(&first, 1, 0) == 0;
    }
    {
        std::lock_guard lock(mu);
        open++;
        conns.emplace(raw, std::move(c));
        bool started = !shuttingDown && !failed && (waiting || assign(*raw));
        if (!started) {
            graveyard.push_back(std::move(conns[raw]));
            conns.erase(raw);
        } else {
            if (waiting) {
                raw->idleDeadline = raw->accepted + settings.readHeaderTimeout;
                raw->parked = true;
            }
            arrivals.push_back(raw);
        }
        // A running connection matters to the watcher only once its handler has run
        // for watchDelay, so a watcher that looks again by then need not be woken.
        if (started && !waiting && watcherWakes <= clock::now() + watchDelay) return;
    }
    wakeWatcher();
}

// assign starts c as a task on one of the loops.
bool server::impl::assign(conn& c) {
    return loops->spawn([this, &c] { runConn(c); });
}

// reap closes the connections that were left to the watcher: those whose sockets it was polling, so that a descriptor it polls is
// never reused behind its back, and those cut while parked.
void server::impl::reap() {
    std::vector<std::unique_ptr<conn>> dead;
    {
        std::lock_guard lock(mu);
        dead.swap(graveyard);
    }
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

void server::impl::arm(conn& c, clock::time_point at) {
    c.timerId = ++lastTimer;
    timers.push({at, c.timerId, &c});
}

// lookAtRunning watches a request whose handler has run for watchDelay for its client
// going away; a request not yet that far is looked at again on a later tick. Requests
// start and end without telling the watcher, so a request that finishes sooner is no
// other thread's business. Once watched, a connection stays in the poller until it
// parks, closes or its client leaves.
void server::impl::lookAtRunning(conn& c, clock::time_point now) {
    if (c.registered) return;
    std::lock_guard lock(c.mu);
    if (c.peerGone) return;   // nothing more to learn until it closes
    if (c.state == connState::active && c.watchFrom <= now) {
        if (watchSet.add(c.fd, &c, false)) {
            c.registered = true;
            c.watchInput = false;
            return;
        }
        return arm(c, tick(now + watchDelay));
    }
    arm(c, tick(std::max(now, std::min(c.watchFrom, now + watchDelay))));
}

// admitArrivals brings the poller in step with the connections that were parked or
// given a thread since the watcher last looked: a parked one is watched for its next
// request until its deadline, a running one is looked at on the next tick. It returns
// when the watcher is next due: its earliest timer, or max.
clock::time_point server::impl::admitArrivals() {
    auto now = clock::now();
    for (auto* raw : arrivals) {
        auto it = conns.find(raw);
        if (it == conns.end()) continue;   // closed meanwhile
        auto& c = *it->second;
        if (!c.parked) {
            lookAtRunning(c, now);
            continue;
        }
        if (!c.registered || !c.watchInput) {
            bool ok = c.registered ? watchSet.change(c.fd, raw, true) : watchSet.add(c.fd, raw, true);
            c.registered = c.registered || ok;
            c.watchInput = ok;
            if (!ok) c.idleDeadline = now;   // a connection nothing watches goes at once
        }
        arm(c, c.idleDeadline);
    }
    arrivals.clear();
    return timers.empty() ? clock::time_point::max() : timers.top().at;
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
            if (input && assign(c)) return arm(c, tick(now + watchDelay));
            graveyard.push_back(std::move(it->second));
            conns.erase(it);
        };
        for (auto& e : evs) {
            auto it = conns.find(static_cast<conn*>(e.tag));
            if (it == conns.end()) continue;   // cut or closed meanwhile
            auto& c = *it->second;
            if (c.parked) {
                bool input = e.input, closed = e.closed;
                if (input && c.fresh && ssl && !c.tls) {
                    // A new TLS connection takes a thread only with its whole hello.
                    auto progress = gatherHello(c.fd, c.hello);
                    if (progress == helloProgress::more && !closed) continue;
                    input = progress == helloProgress::complete;
                    closed = closed || progress == helloProgress::failed;
                }
                settleParked(it, input, closed);
                continue;
            }
            if (!e.closed) continue;   // bytes of a request that follows
            unwatch(c);
            std::lock_guard connLock(c.mu);
            c.peerGone = true;
            if (c.watching) cancels.push_back(c.cancelRequest);
        }
        // Only the timers that are due: the deadline of a parked connection, or a
        // running one's next look.
        while (!timers.empty() && timers.top().at <= now) {
            auto t = timers.top();
            timers.pop();
            auto it = conns.find(t.c);
            if (it == conns.end() || it->second->timerId != t.id) continue;
            auto& c = *it->second;
            c.timerId = 0;
            if (!c.parked) lookAtRunning(c, now);
            else if (now < c.idleDeadline) arm(c, c.idleDeadline);
            else settleParked(it, false, false);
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
            if (stopWatcher && conns.empty() && graveyard.empty()) return;
            next = admitArrivals();
            watcherWakes = next;
        }
        auto n = watchSet.wait(evs, next);
        dispatch(std::span(evs.data(), n));
    }
}

}  // namespace tolvo::http
