#pragma once
// What the files of the HTTP server share: a connection, the server's state, and the
// steps one file takes for another. The connection threads, the parked set and the
// watcher are in http_watcher.cpp; reading requests and writing replies in
// http_exchange.cpp; the listener, the server's start and its stop in http.cpp.

#include <poll.h>
#include <pthread.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http.h"
#include "platform/http_loop.h"
#include "platform/http_poller.h"
#include "platform/http_stream.h"

namespace tolvo::http {

namespace beast = boost::beast;

// Only touched pages cost memory; the room is for the deepest folder a 4,096-byte path
// can name, which a recursive copy walks (about 1 MiB at full depth).
constexpr std::size_t connStackBytes = 4 * 1024 * 1024;
// A request still in its handler this long after its body was read is watched for its
// client going away; one that finishes sooner costs the watcher nothing.
constexpr auto watchDelay = std::chrono::milliseconds(25);
// Requests that wait on the disk or on each other run at most this many at once; the
// service's admission slots keep well below it.
constexpr std::size_t maxBlockingThreads = 256;
// Each loop's poller holds an epoll or kqueue descriptor and its wake pipe.
constexpr std::int64_t pollerDescriptors = 3;

enum class nextStep { serve, park, close };

// conn is one client connection. Its own mu covers what a request shares with the
// watcher and with a stop, so a request takes no lock that other connections take;
// server::impl::mu comes first when both are held.
struct conn {
    conn(int fd, asio::io_context& ioc) : fd(fd), sock(fd, ioc) {}
    std::mutex mu;
    connState state = connState::newConn;   // guarded by mu
    bool watching = false;       // guarded by mu; a handler runs and has read its whole body
    clock::time_point watchFrom = clock::time_point::max();   // guarded by mu; see lookAtRunning
    bool peerGone = false;       // guarded by mu; the client shut its side (sticky)
    bool cut = false;            // guarded by mu; the server shut the socket
    canceler cancelRequest;      // guarded by mu
    int fd;
    std::string remote;
    clock::time_point accepted;
    sockStream sock;
    std::unique_ptr<tlsStream> tls;
    std::string hello;           // the client's first TLS record so far, gathered before its thread
    beast::flat_buffer buf;
    bool fresh = true;           // no request read yet; connection thread only
    // Written by the connection thread, read by the watcher only while parked.
    clock::time_point idleDeadline = clock::time_point::max();
    // guarded by server::impl::mu
    bool parked = false;         // idle without a thread, watched for input
    bool registered = false;     // its socket is in the watcher's poller
    bool watchInput = false;     // registered for input as well as the client's close
    std::uint64_t timerId = 0;   // watcher only: which of its timers counts (0: none)
};

// timer is one deadline of a connection in the watcher's heap: its idle or header
// timeout while parked, or when to look again whether a running request is to be
// watched. Only the timer that the connection's timerId names counts; one superseded,
// or of a connection gone, is dropped when it comes due.
struct timer {
    clock::time_point at;
    std::uint64_t id;
    conn* c;
    bool operator>(const timer& o) const { return at > o.at; }
};

struct server::impl {
    explicit impl(serverSettings s) : settings(std::move(s)) {}

    serverSettings settings;
    asio::io_context ioc;
    tlsContext ssl;
    error startErr;                    // serve fails with it: no TLS context, no pipes
    int acceptWake[2] = {-1, -1};   // readable once the server stops accepting
    poller watchSet;                // the watcher's alone, but for wake
    std::unique_ptr<loopSet> loops;    // where connections run as tasks
    std::priority_queue<timer, std::vector<timer>, std::greater<>> timers;   // watcher only
    std::uint64_t lastTimer = 0;    // watcher only
    thread watcher;

    std::mutex mu;
    std::condition_variable changed;   // open or serving changed
    std::unordered_map<conn*, std::unique_ptr<conn>> conns;   // guarded by mu
    std::vector<std::unique_ptr<conn>> graveyard;             // guarded by mu
    std::vector<conn*> arrivals;       // guarded by mu; parked or given a thread since the watcher looked
    std::int64_t open = 0;             // guarded by mu; connections not yet closed
    int serving = 0;                   // guarded by mu
    std::atomic<bool> shuttingDown{false};   // set under mu; requests read it without
    bool stopWatcher = false;          // guarded by mu
    clock::time_point watcherWakes = clock::time_point::max();   // guarded by mu; its poll's end

    void hook(connState s) {
        if (settings.connStateHook) settings.connStateHook(s);
    }
    // connectionBound is how many connections the descriptors of settings.maxConnections
    // leave beside the loops' own; 0: unbounded.
    std::int64_t connectionBound() const {
        if (settings.maxConnections <= 0) return 0;
        auto own = std::int64_t(loops ? loops->size() + 1 : 1) * pollerDescriptors;
        return std::max<std::int64_t>(1, settings.maxConnections - own);
    }
    void wakeWatcher();
    void start(std::unique_ptr<conn> c);
    bool assign(conn& c);
    void runConn(conn& c);
    nextStep serveLoop(conn& c, bool& linger);
    void finishConn(conn& c, bool park);
    // The watcher's steps, with mu held.
    clock::time_point admitArrivals();
    void arm(conn& c, clock::time_point at);
    void lookAtRunning(conn& c, clock::time_point now);
    void dispatch(std::span<const poller::event> evs);
    void unwatch(conn& c);
    void watchLoop();
    void reap();
    void closeConns(std::span<std::unique_ptr<conn>> dead);   // neither listed nor polled any more
    void cutAll(bool idleOnly);
};

// lingerClose lets the reply reach a client that may still be sending, so that
// unread input does not turn the close into a reset that destroys the reply.
void lingerClose(conn& c);

}  // namespace tolvo::http
