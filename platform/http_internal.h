#pragma once
// What the files of the HTTP server share: a connection, the server's state, and the
// steps one file takes for another. A connection's life on its loop (its start, its
// task, parking, closing) is in http_conn.cpp; the loops and tasks themselves in
// http_loop.cpp; reading requests and writing replies in http_exchange.cpp; the
// listener, the server's start and its stop in http.cpp.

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
// Requests that wait on the disk or on each other run at most this many at once; the
// service's admission slots keep well below it.
constexpr std::size_t maxBlockingThreads = 256;
// Each loop's poller holds an epoll or kqueue descriptor and its wake pipe.
constexpr std::int64_t pollerDescriptors = 3;

enum class nextStep { serve, park, close };

// conn is one client connection. It belongs to one loop from its start to its close:
// its task runs there, it is parked there, and only that loop closes it. Its own mu
// covers what a request shares with its loop's watch and with a stop, so a request
// takes no lock that other connections take; server::impl::mu comes first when both
// are held.
struct conn {
    conn(int fd, asio::io_context& ioc) : fd(fd), sock(fd, ioc) {}
    std::mutex mu;
    connState state = connState::newConn;   // guarded by mu
    bool watching = false;       // guarded by mu; a handler runs and has read its whole body
    bool peerGone = false;       // guarded by mu; the client shut its side (sticky)
    bool cut = false;            // guarded by mu; the server shut the socket
    canceler cancelRequest;      // guarded by mu
    int fd;
    std::string remote;
    clock::time_point accepted;
    sockStream sock;
    std::unique_ptr<tlsStream> tls;
    std::string hello;           // the client's first TLS record so far, gathered before its task
    beast::flat_buffer buf;
    bool fresh = true;           // no request read yet
    clock::time_point idleDeadline = clock::time_point::max();   // while parked
};

struct server::impl {
    explicit impl(serverSettings s) : settings(std::move(s)) {}

    serverSettings settings;
    asio::io_context ioc;
    tlsContext ssl;
    error startErr;                    // serve fails with it: no TLS context, no pipes
    int acceptWake[2] = {-1, -1};   // readable once the server stops accepting
    std::unique_ptr<loopSet> loops;    // where connections live

    std::mutex mu;
    std::condition_variable changed;   // open or serving changed
    std::unordered_map<conn*, std::unique_ptr<conn>> conns;   // guarded by mu
    std::int64_t open = 0;             // guarded by mu; connections not yet closed
    std::int64_t crowd = 0;            // guarded by mu; the most open since memory was returned
    int serving = 0;                   // guarded by mu
    std::atomic<bool> shuttingDown{false};   // set under mu; requests read it without

    void hook(connState s) {
        if (settings.connStateHook) settings.connStateHook(s);
    }
    // connectionBound is how many connections the descriptors of settings.maxConnections
    // leave beside the loops' own; 0: unbounded.
    std::int64_t connectionBound() const {
        if (settings.maxConnections <= 0) return 0;
        auto own = std::int64_t(loops ? loops->size() : 1) * pollerDescriptors;
        return std::max<std::int64_t>(1, settings.maxConnections - own);
    }
    // start takes a new connection from the accepting thread to a loop.
    void start(std::unique_ptr<conn> c);
    // On the connection's loop:
    void adopt(conn& c, bool waiting);
    void park(conn& c);
    void parkedEvent(conn& c, bool input, bool closed);
    void runConn(conn& c);
    nextStep serveLoop(conn& c, bool& linger);
    void closeConn(conn& c);
    void cutAll(bool idleOnly);
};

// peerClosed is what a connection's loop does when the client of a running request
// shuts its side: the request's context ends once its body has been read.
void peerClosed(conn& c);

// lingerClose lets the reply reach a client that may still be sending, so that
// unread input does not turn the close into a reset that destroys the reply.
void lingerClose(conn& c);

}  // namespace tolvo::http
