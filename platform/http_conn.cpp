// A connection's life. The accepting thread starts it and hands it to one loop, where it
// stays: parked there, with no task, until its client's first bytes (over TLS its whole
// hello) or, after an idle while, its next request; served there by a task while it has
// work; closed there.
#include "platform/http_internal.h"
#include "platform/process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tolvo::http {

namespace {

constexpr std::int64_t crowdConnections = 1024;

}  // namespace

void server::impl::start(std::unique_ptr<conn> c) {
    hook(connState::newConn);
    auto* raw = c.get();
    // A client that has sent nothing yet, or only part of its TLS hello, waits parked
    // until its first bytes (its whole hello) or the header timeout: so connections that
    // never begin or never finish sending their hello or request cost no task.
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
        crowd = std::max(crowd, ++open);
        conns.emplace(raw, std::move(c));
        if (!shuttingDown && !failed && loops->call([this, raw, waiting] { adopt(*raw, waiting); })) return;
    }
    closeConn(*raw);
}

void server::impl::adopt(conn& c, bool waiting) {
    if (!waiting) return startTask([this, &c] { runConn(c); });
    c.idleDeadline = c.accepted + settings.readHeaderTimeout;
    park(c);
}

void server::impl::park(conn& c) {
    auto woke = [this, &c](bool input, bool closed) { parkedEvent(c, input, closed); };
    // A connection that nothing can watch goes at once.
    if (!watchSocket(c.fd, true, c.idleDeadline, std::move(woke))) closeConn(c);
}

// parkedEvent resumes a parked connection with input as a task, and closes one that was
// cut, whose client left or whose time is up.
void server::impl::parkedEvent(conn& c, bool input, bool closed) {
    bool cut;
    {
        std::lock_guard lock(c.mu);
        cut = c.cut;
    }
    if (cut) return closeConn(c);
    if (input && c.fresh && ssl && !c.tls) {
        // A new TLS connection becomes a task only with its whole hello.
        auto progress = gatherHello(c.fd, c.hello);
        if (progress == helloProgress::more && !closed) return park(c);
        input = progress == helloProgress::complete;
        closed = closed || progress == helloProgress::failed;
    }
    if (input) return startTask([this, &c] { runConn(c); });
    if (!closed && clock::now() < c.idleDeadline) return park(c);
    closeConn(c);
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
    taskRelease(c.fd);   // parked, its loop watches the socket anew; closed, it must leave first
    bool cut;
    {
        std::lock_guard lock(c.mu);
        cut = c.cut;
    }
    if (step != nextStep::park || cut || shuttingDown) return closeConn(c);
    if (c.buf.size() == 0) c.buf.shrink_to_fit();   // a parked connection keeps no buffer
    park(c);
}

void server::impl::closeConn(conn& c) {
    std::unique_ptr<conn> owned;
    {
        std::lock_guard lock(mu);
        auto it = conns.find(&c);
        owned = std::move(it->second);
        conns.erase(it);
    }
    // No poller holds the socket any more: its loop's watches and waits end before this.
    owned->tls.reset();
    ::close(owned->fd);
    owned.reset();
    hook(connState::closed);
    bool gone;
    {
        std::lock_guard lock(mu);
        open--;
        changed.notify_all();
        // Once most of a crowd has gone, what its connections took goes back to the
        // system instead of staying with the allocator.
        gone = crowd >= crowdConnections && open <= crowd / 4;
        if (gone) crowd = open;
    }
    if (gone) proc::returnFreeMemory();
}

void server::impl::cutAll(bool idleOnly) {
    std::vector<canceler> cancels;
    {
        std::lock_guard lock(mu);
        for (auto& [raw, c] : conns) {
            {
                std::lock_guard connLock(c->mu);
                bool idle = c->state == connState::newConn || c->state == connState::idle;
                if (idleOnly && !idle) continue;
                c->cut = true;
                if (!idleOnly) cancels.push_back(c->cancelRequest);
            }
            // Wakes the connection's blocked call, or its loop's watch of a parked one;
            // the socket stays open until its loop closes it.
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    for (auto& cancel : cancels) cancel();
}

void peerClosed(conn& c) {
    canceler cancel;
    {
        std::lock_guard lock(c.mu);
        c.peerGone = true;
        if (c.watching) cancel = c.cancelRequest;
    }
    cancel();
}

}  // namespace tolvo::http
