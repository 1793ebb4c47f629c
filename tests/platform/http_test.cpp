#include "platform/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http_loop.h"
#include "tests/platform/http_testing.h"

namespace tolvo::http {
namespace {

using namespace std::chrono_literals;
using testing::client;
using testing::reply;
using testing::testServer;

// echo answers with the method, path, query and body it received; a request with the
// query "quick" runs on its connection's loop.
struct echoHandler final : Handler {
    bool quick(const request& r) const override { return r.rawQuery == "quick"; }
    void ServeHTTP(ResponseWriter& w, request& r) override {
        auto [body, err] = readAll(*r.body, 1 << 20);
        w.Header().set("x-method", r.method);
        w.Header().set("x-path", r.path);
        w.Header().set("x-query", r.rawQuery);
        w.Header().set("x-host", r.host);
        w.Header().set("x-length", std::to_string(r.contentLength));
        w.Header().set("x-body-error", err ? std::string(err.text()) : "");
        auto again = r.body->Read(std::span<char>(scratch, 1));
        w.Header().set("x-eof-again", again.err.is(errEOF) ? "yes" : "no");
        writeString(w, body);
    }
    char scratch[1];
};

TEST(http, keepAliveServesSeveralRequestsAndPipelining) {
    echoHandler h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    for (int i = 0; i < 3; i++) {
        c.send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c.read();
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["X-Path"], "/n" + std::to_string(i));
        EXPECT_FALSE(r.headers["Date"].empty());
        EXPECT_EQ(r.headers["Content-Length"], "0");
    }
    // Two requests in one segment: the second must wait in the buffer, not be lost.
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = c.read();
    auto b = c.read();
    EXPECT_EQ(a.body, "abc");
    EXPECT_EQ(b.headers["X-Path"], "/b");
    // A body longer than the read buffer is read past the parser: not a byte of the
    // request behind it may be taken for body.
    std::string big(300 * 1024, 'z');
    big[big.size() - 1] = 'e';
    c.send("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big +
           "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    auto put = c.read();
    auto after = c.read();
    EXPECT_EQ(put.body.size(), big.size());
    EXPECT_TRUE(put.body == big);
    EXPECT_EQ(after.headers["X-Path"], "/after");
    c.send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto last = c.read();
    EXPECT_EQ(last.headers["Connection"], "close");
    EXPECT_TRUE(c.waitClosed(2s));
}

TEST(http, requestBodiesByLengthAndChunks) {
    echoHandler h;
    testServer ts(h);
    struct {
        const char* name;
        std::string head, body, want, length;
    } cases[] = {
        {"content-length", "Content-Length: 11\r\n", "hello world", "hello world", "11"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
         "hello world", "-1"},
        {"chunked trailer", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc", "-1"},
        {"none", "", "", "", "0"},
    };
    auto c = client::dial(ts.port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string msg = "PUT /f HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n" + tc.body;
        // Byte by byte, so that every parser state meets a short read.
        for (char ch : msg) c.send(std::string(1, ch));
        auto r = c.read();
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, tc.want);
        EXPECT_EQ(r.headers["X-Length"], tc.length);
        EXPECT_EQ(r.headers["X-Body-Error"], "");
        EXPECT_EQ(r.headers["X-Eof-Again"], "yes");
    }
}

TEST(http, malformedChunkedBodyFailsTheRead) {
    echoHandler h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("PUT /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    auto r = c.read();
    EXPECT_NE(r.headers["X-Body-Error"], "");
    EXPECT_TRUE(c.waitClosed(2s));
}

// bodyHandler reads the body only when told to by the path.
struct lazyHandler final : Handler {
    void ServeHTTP(ResponseWriter& w, request& r) override {
        if (r.path == "/read") {
            auto [body, err] = readAll(*r.body, 1 << 20);
            writeString(w, "got " + body);
            return;
        }
        writeString(w, "ignored");
    }
};

TEST(http, expectContinueIsSentOnlyWhenTheBodyIsRead) {
    lazyHandler h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("PUT /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read();
    EXPECT_EQ(interim.status, 100);
    c.send("data");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got data");

    // Not read: no 100, and the connection closes because the body may never come.
    c.send("PUT /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto skipped = c.read();
    EXPECT_EQ(skipped.status, 200);
    EXPECT_EQ(skipped.body, "ignored");
    EXPECT_EQ(skipped.headers["Connection"], "close");
    EXPECT_TRUE(c.waitClosed(2s));
}

TEST(http, unreadBodyIsDrainedOrTheConnectionCloses) {
    lazyHandler h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("PUT /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(c.read().body, "ignored");
    c.send("GET /skip HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().body, "ignored");   // the small body was drained, the connection kept

    auto big = client::dial(ts.port());
    big.send("PUT /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
    big.send(std::string(300 * 1024, 'x'));
    auto r = big.read();
    EXPECT_EQ(r.body, "ignored");
    EXPECT_EQ(r.headers["Connection"], "close");
    EXPECT_TRUE(big.waitClosed(2s));
}

// replyHandler produces the reply that the path names.
struct replyHandler final : Handler {
    void ServeHTTP(ResponseWriter& w, request& r) override {
        if (r.path == "/small") {
            writeString(w, "hello");
        } else if (r.path == "/large") {
            std::string chunk(10000, 'a');
            for (int i = 0; i < 10; i++) writeString(w, chunk);
        } else if (r.path == "/declared") {
            w.Header().set("content-length", "5");
            auto first = writeString(w, "hel");
            auto past = writeString(w, "lo!!");
            auto rest = writeString(w, "lo");
            w.Header().set("x-ignored", "late");   // after the header went out
            lastPast = past.err;
            lastRest = rest.err;
            (void)first;
        } else if (r.path == "/short") {
            w.Header().set("Content-Length", "10");
            writeString(w, "abc");
        } else if (r.path == "/nocontent") {
            w.WriteHeader(204);
            lastPast = writeString(w, "x").err;
        } else if (r.path == "/notmodified") {
            w.Header().set("ETag", "\"1\"");
            w.WriteHeader(304);
        } else if (r.path == "/split") {
            w.Header().set("X-Evil", "a\r\nSet-Cookie: b");
            w.WriteHeader(201);
        }
    }
    error lastPast, lastRest;
};

TEST(http, replyFramingFollowsWhatTheHandlerWrote) {
    replyHandler h;
    testServer ts(h);
    struct {
        std::string method, path;
        int status;
        std::string length, encoding, body;
    } cases[] = {
        {"GET", "/small", 200, "5", "", "hello"},
        {"GET", "/large", 200, "", "chunked", std::string(100000, 'a')},
        {"GET", "/declared", 200, "5", "", "hello"},
        {"GET", "/empty", 200, "0", "", ""},
        {"GET", "/nocontent", 204, "", "", ""},
        {"GET", "/notmodified", 304, "", "", ""},
        {"HEAD", "/small", 200, "5", "", ""},
        {"HEAD", "/declared", 200, "5", "", ""},
        {"HEAD", "/large", 200, "100000", "", ""},   // counted, not sent
    };
    auto c = client::dial(ts.port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.path);
        c.send(tc.method + " " + tc.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c.read(tc.method == "HEAD");
        ASSERT_EQ(r.status, tc.status);
        EXPECT_EQ(r.headers["Content-Length"], tc.length);
        EXPECT_EQ(r.headers["Transfer-Encoding"], tc.encoding);
        EXPECT_EQ(r.body, tc.body);
        EXPECT_FALSE(r.headers.count("X-Ignored"));
    }
    c.send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\n");
    c.read();
    EXPECT_TRUE(h.lastPast.is(errContentLength));
    EXPECT_FALSE(h.lastRest);
    c.send("GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n");
    c.read();
    EXPECT_TRUE(h.lastPast.is(errBodyNotAllowed));

    c.send("GET /split HTTP/1.1\r\nHost: x\r\n\r\n");
    auto split = c.read();
    EXPECT_EQ(split.status, 201);
    EXPECT_FALSE(split.headers.count("Set-Cookie"));
    EXPECT_EQ(split.headers["X-Evil"], "a  Set-Cookie: b");

    // A reply shorter than its declared length can only end with the connection.
    c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.waitClosed(2s));
}

TEST(http, serverRefusesBadRequests) {
    echoHandler h;
    testServer ts(h);
    struct {
        std::string request;
        int status;
    } cases[] = {
        {"GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: x/y\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: user@x\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: \xC3\xA9\r\n\r\n", 400},
        {"GET http://x<y/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET http://u@x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"GET /x HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"GET /x HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: x\r\n" + std::string(40 * 1024, 'a') + ": b\r\n\r\n", 431},
        {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request.substr(0, 40));
        auto c = client::dial(ts.port());
        c.send(tc.request);
        auto r = c.read();
        EXPECT_EQ(r.status, tc.status);
        EXPECT_TRUE(c.waitClosed(2s));
    }
}

TEST(http, targetsAreDecodedIntoPathQueryAndHost) {
    echoHandler h;
    testServer ts(h);
    struct {
        std::string target, path, query, host;
    } cases[] = {
        {"/a%20b/%C3%A9", "/a b/\xC3\xA9", "", "x"},
        {"/dav/x?y=1&z=%20", "/dav/x", "y=1&z=%20", "x"},
        {"/a+b%2Fc", "/a+b/c", "", "x"},
        {"http://other:8080/p?q", "/p", "q", "other:8080"},
        {"HTTPS://h", "/", "", "h"},
    };
    auto c = client::dial(ts.port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        c.send("GET " + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c.read();
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["X-Path"], tc.path);
        EXPECT_EQ(r.headers["X-Query"], tc.query);
        EXPECT_EQ(r.headers["X-Host"], tc.host);
    }
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().headers["X-Path"], "*");
    for (std::string host : {"[::1]:8080", "my_host.local:80", "10.0.0.1", ""}) {
        SCOPED_TRACE(host);
        c.send("GET /h HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        auto r = c.read();
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["X-Host"], host);
    }
}

TEST(http, requestFieldsCarryHeadersAndPeer) {
    struct fieldsHandler final : Handler {
        void ServeHTTP(ResponseWriter& w, request& r) override {
            writeString(w, r.remoteAddr + "|" + std::string(r.headers.get("X-Custom-Name")) + "|" +
                               (r.tls ? "tls" : "plain") + "|" + std::to_string(r.headers.values("Depth").size()));
        }
    } h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\nx-custom-NAME: v\r\ndepth: 0\r\nDEPTH: 1\r\n\r\n");
    auto body = c.read().body;
    EXPECT_EQ(body, "127.0.0.1:" + std::to_string(c.localPort()) + "|v|plain|2");
}

TEST(http, http10ClientsAreAnsweredAndClosed) {
    replyHandler h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("GET /large HTTP/1.0\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Transfer-Encoding"], "");
    EXPECT_EQ(r.body.size(), 100000u);
    EXPECT_TRUE(c.waitClosed(2s));

    auto k = client::dial(ts.port());
    k.send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto kept = k.read();
    EXPECT_EQ(kept.headers["Connection"], "keep-alive");
    k.send("GET /small HTTP/1.0\r\n\r\n");
    EXPECT_EQ(k.read().body, "hello");
}

TEST(http, headerTimeoutAndIdleTimeoutClose) {
    echoHandler h;
    serverSettings s;
    s.readHeaderTimeout = 200ms;
    s.idleTimeout = 300ms;
    testServer ts(h, s);

    auto silent = client::dial(ts.port());   // a new connection that never speaks
    auto partial = client::dial(ts.port());  // a header that never ends
    partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
    auto started = clock::now();
    EXPECT_TRUE(silent.waitClosed(3s));
    EXPECT_TRUE(partial.waitClosed(3s));
    EXPECT_GE(clock::now() - started, 150ms);

    auto idle = client::dial(ts.port());
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.read().status, 200);
    started = clock::now();
    EXPECT_TRUE(idle.waitClosed(3s));
    EXPECT_GE(clock::now() - started, 250ms);

    // Slow but steady: an idle gap shorter than the timeout keeps the connection.
    auto steady = client::dial(ts.port());
    for (int i = 0; i < 3; i++) {
        steady.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(steady.read().status, 200);
        EXPECT_FALSE(steady.waitClosed(100ms));
    }
}

TEST(http, idleConnectionsParkedAndResumed) {
    echoHandler h;
    serverSettings s;
    s.idleTimeout = 5s;
    testServer ts(h, s);
    auto c = client::dial(ts.port());
    c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    // Past the linger of the connection thread, so the watcher holds the connection.
    EXPECT_FALSE(c.waitClosed(1500ms));
    c.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().headers["X-Path"], "/2");
}

// Many parked connections at once: each is woken by its own next request, dropped when
// its client leaves, or closed at the idle timeout, whatever the others do meanwhile.
TEST(http, concurrencyParkedConnectionsResumeLeaveOrTimeOut) {
    echoHandler h;
    serverSettings s;
    s.idleTimeout = 2500ms;
    std::atomic<int> closed{0};
    s.connStateHook = [&](connState st) {
        if (st == connState::closed) closed++;
    };
    testServer ts(h, s);
    constexpr int each = 12;
    std::vector<client> resumed, leaving, idle;
    for (auto* group : {&resumed, &leaving, &idle})
        for (int i = 0; i < each; i++) {
            auto& c = group->emplace_back(client::dial(ts.port()));
            c.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(c.read().status, 200);
        }
    std::this_thread::sleep_for(1500ms);   // past the linger: all of them are parked
    for (auto& c : leaving) c.closeNow();
    for (int i = 0; i < each; i++) {
        resumed[i].send("GET /again-" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(resumed[i].read().headers["X-Path"], "/again-" + std::to_string(i));
    }
    for (auto& c : idle) EXPECT_TRUE(c.waitClosed(5s));
    // The idle timeout counts from a connection's last request: those that resumed
    // outlive the deadline of their first wait.
    for (auto& c : resumed) {
        pollfd p{c.fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "closed at the deadline of its first wait";
    }
    for (auto& c : resumed) EXPECT_TRUE(c.waitClosed(5s));
    // The hook follows the close that the clients see, so it may trail them briefly.
    for (int i = 0; i < 200 && closed.load() < 3 * each; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closed.load(), 3 * each);
}

TEST(http, handlerDeadlineEndsAStalledBodyRead) {
    struct deadlineHandler final : Handler {
        void ServeHTTP(ResponseWriter& w, request& r) override {
            responseController rc(w);
            rc.setReadDeadline(clock::now() + 200ms);
            auto [body, err] = readAll(*r.body, 1 << 20);
            readErr = err;
            rc.setReadDeadline(clock::time_point::max());
            plainError(w, 408, "slow");
        }
        error readErr;
    } h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly some");
    auto r = c.read();
    EXPECT_EQ(r.status, 408);
    EXPECT_TRUE(h.readErr.is(errTimeout));
    EXPECT_TRUE(c.waitClosed(2s));
}

TEST(http, handlerDeadlineEndsAStalledReplyWrite) {
    struct floodHandler final : Handler {
        void ServeHTTP(ResponseWriter& w, request&) override {
            responseController(w).setWriteDeadline(clock::now() + 200ms);
            std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 1024 && !writeErr; i++) writeErr = writeString(w, chunk).err;
            std::lock_guard lock(mu);
            done = true;
            cv.notify_all();
        }
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        error writeErr;
    } h;
    testServer ts(h);
    auto c = client::dial(ts.port());   // never reads
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::unique_lock lock(h.mu);
    ASSERT_TRUE(h.cv.wait_for(lock, 5s, [&] { return h.done; }));
    EXPECT_TRUE(h.writeErr.is(errTimeout));
}

// blockHandler holds each request until released or its context ends.
struct blockHandler final : Handler {
    void ServeHTTP(ResponseWriter& w, request& r) override {
        auto sub = r.ctx.onDone([this] {
            std::lock_guard lock(mu);
            cv.notify_all();
        });
        {
            std::unique_lock lock(mu);
            entered++;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return released || r.ctx.done(); });
            if (r.ctx.done()) ctxEnded++;
            cv.notify_all();
        }
        writeString(w, "done");
    }
    bool waitEntered(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return entered >= n; });
    }
    bool waitCtxEnded(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return ctxEnded >= n; });
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    int ctxEnded = 0;
    bool released = false;
};

// paceHandler answers "/quick..." on the connection's loop; anything else waits on the
// disk's behalf until released, and "/throw" then fails.
struct paceHandler final : Handler {
    bool quick(const request& r) const override { return r.path.starts_with("/quick"); }
    void ServeHTTP(ResponseWriter& w, request& r) override {
        if (r.path == "/quick-step") blocking([&] { hold(r); });
        else if (!quick(r)) hold(r);
        if (r.path == "/throw") throw std::runtime_error("handler failed");
        writeString(w, r.path);
    }
    void hold(request& r) {
        auto sub = r.ctx.onDone([this] {
            std::lock_guard lock(blocked.mu);
            blocked.cv.notify_all();
        });
        std::unique_lock lock(blocked.mu);
        blocked.entered++;
        blocked.cv.notify_all();
        blocked.cv.wait_for(lock, 10s, [&] { return blocked.released || r.ctx.done(); });
        if (r.ctx.done()) blocked.ctxEnded++;
        blocked.cv.notify_all();
    }
    blockHandler blocked;   // only its counters and latch
};

// Requests that wait, whole or for one step, hold up no quick request of the same loop,
// and a handler that fails there loses only its own connection.
TEST(http, concurrencyRequestsThatWaitHoldUpNoQuickOne) {
    paceHandler h;
    serverSettings s;
    s.loops = 1;
    testServer ts(h, s);
    std::vector<client> waiting;
    for (auto path : {"/slow", "/slow", "/throw", "/quick-step"}) {
        waiting.push_back(client::dial(ts.port()));
        waiting.back().send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(h.blocked.waitEntered(4));
    for (int i = 0; i < 3; i++) {
        auto c = client::dial(ts.port());
        c.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "/quick");
    }
    h.blocked.release();
    EXPECT_EQ(waiting[0].read().body, "/slow");
    EXPECT_EQ(waiting[1].read().body, "/slow");
    EXPECT_TRUE(waiting[2].waitClosed(5s));
    EXPECT_EQ(waiting[3].read().body, "/quick-step");
    // Each connection goes on with its next request where it is.
    waiting[3].send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(waiting[3].read().body, "/quick");
    EXPECT_EQ(waiting[3].read().body, "/slow");

    // A step of a quick request on a blocking thread is watched for its client too.
    {
        std::lock_guard lock(h.blocked.mu);
        h.blocked.released = false;
    }
    auto gone = client::dial(ts.port());
    gone.send("GET /quick-step HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(h.blocked.waitEntered(6));
    gone.closeNow();
    EXPECT_TRUE(h.blocked.waitCtxEnded(1));
}

TEST(http, concurrencyContextEndsWhenTheClientGoesAway) {
    blockHandler h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(h.waitEntered(1));
    c.closeNow();
    EXPECT_TRUE(h.waitCtxEnded(1));

    // Pipelined bytes of a next request are not a client going away.
    auto p = client::dial(ts.port());
    p.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(h.waitEntered(2));
    h.release();
    EXPECT_EQ(p.read().body, "done");
    EXPECT_EQ(p.read().body, "done");
    EXPECT_EQ(h.ctxEnded, 1);
}

TEST(http, concurrencyGracefulShutdownWaitsForActiveRequests) {
    blockHandler h;
    std::atomic<int> opened{0}, closed{0};
    serverSettings s;
    s.connStateHook = [&](connState st) {
        if (st == connState::newConn) opened++;
        if (st == connState::closed) closed++;
    };
    testServer ts(h, s);
    auto idle = client::dial(ts.port());
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto busy = client::dial(ts.port());
    ASSERT_TRUE(h.waitEntered(1));
    h.release();
    EXPECT_EQ(idle.read().body, "done");
    {
        std::lock_guard lock(h.mu);
        h.released = false;
    }
    busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(h.waitEntered(2));

    std::atomic<bool> returned{false};
    error shutErr;
    std::thread stopper([&] {
        shutErr = ts.srv->shutdown(clock::now() + 10s);
        returned = true;
    });
    EXPECT_TRUE(idle.waitClosed(2s));   // idle connections go at once
    EXPECT_FALSE(returned);
    h.release();
    auto r = busy.read();
    EXPECT_EQ(r.body, "done");
    EXPECT_EQ(r.headers["Connection"], "close");
    stopper.join();
    EXPECT_FALSE(shutErr);
    EXPECT_TRUE(ts.waitServed().is(errServerClosed));
    auto late = client::dial(ts.port());   // the listener is closed: refused
    EXPECT_EQ(late.fd, -1);
    EXPECT_EQ(opened.load(), 2);
    EXPECT_EQ(closed.load(), 2);
    EXPECT_EQ(h.ctxEnded, 0);
}

TEST(http, concurrencyShutdownDeadlineThenCloseCuts) {
    blockHandler h;
    testServer ts(h);
    auto c = client::dial(ts.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(h.waitEntered(1));
    auto err = ts.srv->shutdown(clock::now() + 100ms);
    EXPECT_TRUE(err.is(errDeadlineExceeded));
    ts.srv->close();
    EXPECT_TRUE(h.waitCtxEnded(1));
    EXPECT_TRUE(c.waitClosed(2s));
    EXPECT_TRUE(ts.waitServed().is(errServerClosed));
}

TEST(http, concurrencyManyClients) {
    echoHandler h;
    std::atomic<int> active{0};
    serverSettings s;
    s.connStateHook = [&](connState st) {
        if (st == connState::active) active++;
    };
    s.loops = 2;
    testServer ts(h, s);
    constexpr int clients = 16, requests = 40;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            auto c = client::dial(ts.port());
            for (int j = 0; j < requests; j++) {
                // Requests on the loops and on the blocking threads, in turn and in pairs.
                std::string body = std::to_string(i) + "-" + std::to_string(j);
                auto target = (i + j / 2) % 2 ? "/m?quick" : "/m";
                c.send(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
                if (c.read().body == body) ok++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), clients * requests);
    EXPECT_EQ(active.load(), clients * requests);
}

std::size_t threadsOfProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
    return n;
}

// Connection threads go from one connection to the next, a parked connection resumes
// on whichever is free, and a stopped server leaves none behind.
TEST(http, concurrencyThreadsPassFromConnectionToConnection) {
    echoHandler h;
    serverSettings s;
    s.idleTimeout = 10s;
    { testServer warm(h, s); }   // the runtime's own threads (a sanitizer's) start with the first
    auto before = threadsOfProcess();
    {
        testServer ts(h, s);
        auto parked = client::dial(ts.port());
        parked.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parked.read().headers["X-Path"], "/p1");
        constexpr int clients = 8, connections = 25;
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; i++)
            threads.emplace_back([&, i] {
                for (int j = 0; j < connections; j++) {
                    auto c = client::dial(ts.port());
                    auto path = "/" + std::to_string(i) + "-" + std::to_string(j);
                    c.send("GET " + path + "a HTTP/1.1\r\nHost: x\r\n\r\nGET " + path + "b HTTP/1.1\r\nHost: x\r\n\r\n");
                    if (c.read().headers["X-Path"] == path + "a" && c.read().headers["X-Path"] == path + "b") ok++;
                }
            });
        std::this_thread::sleep_for(1500ms);   // past the linger: the first connection is parked
        parked.send("GET /p2 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parked.read().headers["X-Path"], "/p2");
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), clients * connections);
    }
    EXPECT_EQ(threadsOfProcess(), before);
}

// New connections that have sent nothing wait without a thread (a port scanner's, or a
// client that never begins its handshake): each is served once it speaks, and the others
// are cut at the header timeout.
TEST(http, concurrencySilentNewConnectionsHoldNoThread) {
    echoHandler h;
    serverSettings s;
    s.readHeaderTimeout = 1500ms;
    { testServer warm(h, s); }
    testServer ts(h, s);
    auto before = threadsOfProcess();
    std::vector<client> silent;
    for (int i = 0; i < 64; i++) silent.push_back(client::dial(ts.port()));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(threadsOfProcess(), before + 2);
    silent[0].send("GET /spoke HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(silent[0].read().headers["X-Path"], "/spoke");
    for (std::size_t i = 1; i < silent.size(); i++) EXPECT_TRUE(silent[i].waitClosed(5s));
}

TEST(http, connStateHookFollowsAConnection) {
    echoHandler h;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<connState> seen;
    serverSettings s;
    s.connStateHook = [&](connState st) {
        std::lock_guard lock(mu);
        seen.push_back(st);
        cv.notify_all();
    };
    testServer ts(h, s);
    {
        auto c = client::dial(ts.port());
        for (int i = 0; i < 2; i++) {
            c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(c.read().status, 200);
        }
    }
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !seen.empty() && seen.back() == connState::closed; }));
    std::vector<connState> want = {connState::newConn, connState::active, connState::idle,
                                   connState::active,  connState::idle,   connState::closed};
    EXPECT_EQ(seen, want);
}

TEST(listener, bindsIPv4AndReportsErrors) {
    // Every spelling of an IPv4-mapped IPv6 literal binds its IPv4 address.
    for (auto mapped : {"::FFFF:127.0.0.1", "0:0:0:0:0:ffff:127.0.0.1", "::ffff:7f00:1"}) {
        auto [m, merr] = listener::listenTCP4(mapped, 0);
        EXPECT_FALSE(merr) << mapped << ": " << merr.text();
    }
    auto [l, err] = listener::listenTCP4("::ffff:127.0.0.1", 0);
    ASSERT_FALSE(err) << err.text();
    EXPECT_GT(l->port(), 0);
    auto [again, inUse] = listener::listenTCP4("127.0.0.1", l->port());
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse.text(), "listen tcp4 127.0.0.1:" + std::to_string(l->port()) + ": bind: Address already in use");
    for (auto bad : {"::1", "localhost", "300.1.1.1", "", "::ffff:", "::ffff:127.0.0.1%lo", "::127.0.0.1"}) {
        auto [none, badErr] = listener::listenTCP4(bad, 0);
        EXPECT_TRUE(badErr.kind() == errKind::invalid) << bad;
    }
    auto [remote, notLocal] = listener::listenTCP4("192.0.2.1", 0);
    EXPECT_TRUE(notLocal);
}

}  // namespace
}  // namespace tolvo::http
