#include "service.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec.h"
#include "platform/text.h"
#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

// A global, since fakeClock captures nothing. Each gateFixture sets it again on construction, so
// seconds added by one test do not carry into the next.
clock::time_point fakeNow;
clock::time_point fakeClock() { return fakeNow; }

// Members are destroyed in reverse order, so the service goes before the storage it was built on,
// and the storage before its folder. Keep this declaration order.
struct gateFixture {
    testing::hostedFolder folder;
    std::unique_ptr<storage> store;
    std::unique_ptr<service> svc;
    gateFixture() {
        auto opened = openStorage(folder.path, testing::testVolumeID);
        EXPECT_FALSE(opened.err) << opened.err.text();
        store = std::move(opened.value);
        svc = newService(*store, "editor", "s3cret");
        fakeNow = clock::now();
        svc->now = &fakeClock;
    }
    // An empty user sends no Authorization header at all, which differs from sending wrong
    // credentials. The remote address has the form host:port; tests change it to appear as another
    // host.
    http::recorder serve(const std::string& method, const std::string& target, std::string_view user = "editor",
                         std::string_view password = "s3cret", const std::string& remote = "192.0.2.7:5000") {
        auto r = http::makeRequest(method, target);
        r.remoteAddr = remote;
        if (!user.empty())
            r.headers.set("Authorization", "Basic " + codec::base64(std::string(user) + ":" + std::string(password)));
        http::recorder rec;
        svc->ServeHTTP(rec, r);
        return rec;
    }
};

void expectSecurityHeaders(const http::recorder& rec) {
    EXPECT_EQ(rec.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(rec.headers.get("Cache-Control"), "private, no-store");
}

// The digests were computed apart from this code: printf 'editor:s3cret' | sha256sum.
TEST(gate, digestIsSHA256OfUserColonPassword) {
    struct { std::string_view user, password, want; } cases[] = {
        {"editor", "s3cret", "a350aff924119088edd146173fa5ca55654342cecc7a378a3084c74ac99c47e6"},
        {"editor", "", "162b06f0be5da90cfc8ea599aecc440814d654acfe6ab4295f5acf6dfacf23c9"},
        // UTF-8 in both, and a colon inside the password.
        {"r\xc3\xa9" "dacteur", "p\xc3\xa4ss:w\xc3\xb6rd", "d4d634e38658097386b1c495cca57b0982101c31030d4c04c6578241a6daa4b1"},
    };
    for (const auto& tc : cases) {
        auto d = digest(tc.user, tc.password);
        EXPECT_EQ(text::hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), tc.want)
            << tc.user;
    }
}

TEST(gate, failuresThrottlePerHostWithinWindow) {
    gateFixture f;
    // Nine wrong guesses stay one short of the limit. The tenth failure below still gets 401, and
    // only the request after it gets 429, even with the right password.
    for (int i = 0; i < 9; i++) {
        auto rec = f.serve("GET", "/dav/x", "editor", "wrong");
        ASSERT_EQ(rec.status, 401);
        EXPECT_EQ(rec.body, "Authentication required\n");
        EXPECT_EQ(rec.headers.get("WWW-Authenticate"), "Basic realm=\"Tolvo Server\", charset=\"UTF-8\"");
        expectSecurityHeaders(rec);
    }
    // A success after nine failures leaves the count at nine.
    EXPECT_NE(f.serve("GET", "/dav/").status, 401);
    EXPECT_EQ(f.svc->failures["192.0.2.7"].count, 9);
    EXPECT_EQ(f.serve("GET", "/dav/x", "").status, 401);   // no credentials count as a failure
    auto blocked = f.serve("GET", "/dav/");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.body, "Too many authentication attempts\n");
    EXPECT_EQ(blocked.headers.get("Retry-After"), "60");
    expectSecurityHeaders(blocked);
    EXPECT_NE(f.serve("GET", "/dav/", "editor", "s3cret", "192.0.2.8:1").status, 429);   // other hosts pass
    // One second past the 60 given in Retry-After. The old window has ended, so the count restarts
    // at 1 instead of going on from the old total.
    fakeNow += std::chrono::seconds(61);
    EXPECT_NE(f.serve("GET", "/dav/").status, 429);
    EXPECT_EQ(f.serve("GET", "/dav/", "editor", "wrong").status, 401);
    EXPECT_EQ(f.svc->failures["192.0.2.7"].count, 1);   // a fresh window
}

// Passes read the failure table side by side; failures change it one at a time, so
// parallel wrong guesses of one host are each counted and no more than the limit get
// their credentials examined.
TEST(gate, concurrencyFailuresCountOnceEachWhilePassesRun) {
    gateFixture f;
    // Four threads guess and four pass, 40 requests each, so 160 guesses arrive. maxFailures of
    // them get 401 and the rest 429; the frozen fake clock keeps the window from ending midway.
    constexpr int threads = 8, rounds = 40;
    std::atomic<int> refused{0}, throttled{0}, passed{0}, other{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                bool guess = t % 2 == 0;
                // Passes come from another host, as the guesses soon block theirs and would turn
                // right passwords into 429 too. The thread number serves as the port and does not
                // split the host.
                auto rec = guess ? f.serve("OPTIONS", "/dav/", "editor", "wrong")
                                 : f.serve("OPTIONS", "/dav/", "editor", "s3cret", "192.0.2.9:" + std::to_string(t));
                int s = rec.status;
                (s == 401 ? refused : s == 429 ? throttled : s == 200 && !guess ? passed : other)++;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(refused, maxFailures);
    EXPECT_EQ(throttled, threads / 2 * rounds - maxFailures);
    EXPECT_EQ(passed, threads / 2 * rounds);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(f.svc->failures["192.0.2.7"].count, maxFailures);
}

// A full table still throttles every host: the entry whose window ends first gives
// way to a new host, which is then held to the same limit, and a host that never
// failed gets in with the right password.
TEST(gate, failureTableIsBoundedAndNeverStopsThrottling) {
    gateFixture f;
    for (std::size_t i = 0; i < maxFailureHosts; i++)
        f.svc->failures["10.0." + std::to_string(i)] = {1, fakeNow + std::chrono::seconds(30 + i % 20)};
    f.svc->failures["10.0.7"].until = fakeNow + std::chrono::seconds(5);   // the stalest
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        auto rec = f.serve("GET", "/dav/", "editor", "wrong");
        EXPECT_EQ(rec.status, i < maxFailures ? 401 : 429);
        EXPECT_EQ(rec.headers.get("Retry-After"), i < maxFailures ? "" : "60");
    }
    EXPECT_EQ(f.serve("OPTIONS", "/dav/").status, 429);   // the right password no longer tells
    EXPECT_EQ(f.svc->failures.size(), maxFailureHosts);
    EXPECT_EQ(f.svc->failures.count("10.0.7"), 0u);
    EXPECT_EQ(f.svc->failures["192.0.2.7"].count, maxFailures);
    EXPECT_EQ(f.serve("OPTIONS", "/dav/", "editor", "s3cret", "192.0.2.8:1").status, 200);
    EXPECT_EQ(f.svc->failures.count("192.0.2.8"), 0u);
    fakeNow += std::chrono::seconds(61);   // every window has ended: pruning makes room
    EXPECT_EQ(f.serve("GET", "/dav/", "editor", "wrong", "192.0.2.9:1").status, 401);
    EXPECT_EQ(f.svc->failures.size(), 1u);
}

TEST(gate, remoteHostKeys) {
    struct { std::string_view in, want; } cases[] = {
        {"192.0.2.7:5000", "192.0.2.7"}, {"[::1]:80", "::1"}, {"no-port", "no-port"}, {"a:b:c", "a:b:c"},
    };
    for (const auto& tc : cases) EXPECT_EQ(remoteHost(tc.in), tc.want) << tc.in;
}

TEST(gate, routingAndPaths) {
    gateFixture f;
    // All of these get the same reply: a path outside both prefixes, a prefix without its final
    // slash, a parent step, the server's own state folder, and a colon written as %3A.
    struct { std::string target; int status; std::string body; } cases[] = {
        {"/", 400, "Invalid WebDAV path\n"}, {"/dav", 400, "Invalid WebDAV path\n"},
        {"/tolvo-media/v1", 400, "Invalid WebDAV path\n"}, {"/dav/a/../b", 400, "Invalid WebDAV path\n"},
        {"/dav/.tolvo-server/volume", 400, "Invalid WebDAV path\n"}, {"/dav/a%3Ab", 400, "Invalid WebDAV path\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        auto rec = f.serve("GET", tc.target);
        EXPECT_EQ(rec.status, tc.status);
        EXPECT_EQ(rec.body, tc.body);
        expectSecurityHeaders(rec);
    }
    // The root of the share maps to a single dot, not an empty string, and reservations use the
    // same spelling for the whole tree.
    EXPECT_EQ(requestPath("/dav/").value, ".");
    EXPECT_EQ(requestPath("/dav/Media/Clip.MOV").value, "Media/Clip.MOV");
    auto media = f.serve("GET", "/tolvo-media/v1/nothing");
    EXPECT_EQ(media.headers.get("X-Tolvo-Media-API"), "1");
}

TEST(gate, fullPoolsAnswerBusyWithoutWaiting) {
    gateFixture f;
    for (int i = 0; i < mediaSlotCount; i++) ASSERT_TRUE(f.svc->mediaSlots.try_acquire());
    auto busy = f.serve("GET", "/tolvo-media/v1/info");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Media service is busy\n");
    EXPECT_EQ(busy.headers.get("Retry-After"), "2");
    EXPECT_NE(f.serve("GET", "/dav/x").status, 503);   // WebDAV still admitted
    for (int i = 0; i < generalSlots; i++) ASSERT_TRUE(f.svc->slots.try_acquire());
    auto full = f.serve("GET", "/dav/x");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "Server is busy\n");
    EXPECT_FALSE(full.headers.has("Retry-After"));
    EXPECT_EQ(f.serve("GET", "/dav/x", "editor", "bad").status, 401);   // unauthenticated requests take no slot
    f.svc->mediaSlots.release(mediaSlotCount);
    EXPECT_NE(f.serve("GET", "/tolvo-media/v1/info").status, 503);
    f.svc->slots.release(generalSlots);
}

// deadlineWriter records the deadlines a request sets on its connection and, when
// given a counter, the largest value it held while the reply was written.
class deadlineWriter final : public http::ResponseWriter {
public:
    http::recorder rec;
    std::vector<clock::time_point> reads, writes;
    // Null leaves the sampling off. The counter is read inside Write because it is back at zero
    // once ServeHTTP returns, too late for the test to look.
    const std::atomic<std::int64_t>* transfers = nullptr;
    std::int64_t transfersSeen = 0;
    http::header& Header() override { return rec.Header(); }
    void WriteHeader(int status) override { rec.WriteHeader(status); }
    ioResult Write(std::span<const char> buf) override {
        if (transfers) transfersSeen = std::max(transfersSeen, transfers->load());
        return rec.Write(buf);
    }
    error SetReadDeadline(clock::time_point t) override {
        reads.push_back(t);
        return {};
    }
    error SetWriteDeadline(clock::time_point t) override {
        writes.push_back(t);
        return {};
    }
};

TEST(gate, everyBodyReadPushesTheIdleDeadlines) {
    gateFixture f;
    auto r = http::makeRequest("PUT", "/dav/big.bin", std::string(4 << 20, 'x'));
    r.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
    deadlineWriter w;
    // Deadlines are measured on the real clock, not fakeNow, so each must lie between these two
    // instants plus idleDeadline.
    auto before = clock::now();
    f.svc->ServeHTTP(w, r);
    auto after = clock::now();
    EXPECT_EQ(w.rec.status, 201) << w.rec.body;
    // One deadline at the start, one per body read and reply write, cleared at the end.
    ASSERT_GT(w.reads.size(), 4u);
    EXPECT_EQ(w.reads.size(), w.writes.size());
    EXPECT_EQ(w.reads.back(), clock::time_point::max());
    EXPECT_EQ(w.writes.back(), clock::time_point::max());
    for (std::size_t i = 0; i + 1 < w.reads.size(); i++) {
        EXPECT_GE(w.reads[i], before + idleDeadline);
        EXPECT_LE(w.reads[i], after + idleDeadline);
        EXPECT_EQ(w.reads[i], w.writes[i]);
        if (i > 0) {
            EXPECT_GE(w.reads[i], w.reads[i - 1]);
        }
    }
}

TEST(gate, transfersCountRequestsThatMoveContent) {
    gateFixture f;
    f.folder.write("clip.mov", "content");
    // Order matters: COPY makes the copy.mov that MOVE then renames. COPY counts as a transfer,
    // while MOVE does not.
    struct { std::string method, target, destination; int status; std::int64_t counted; } cases[] = {
        {"GET", "/dav/clip.mov", "", 200, 1},
        {"COPY", "/dav/clip.mov", "/dav/copy.mov", 201, 1},
        {"PUT", "/dav/new.mov", "", 201, 1},
        {"PROPFIND", "/dav/clip.mov", "", 207, 0},
        {"MOVE", "/dav/copy.mov", "/dav/moved.mov", 201, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method);
        auto r = http::makeRequest(tc.method, tc.target, tc.method == "PUT" ? "body" : "");
        r.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
        if (tc.method == "PROPFIND") r.headers.set("Depth", "0");
        if (!tc.destination.empty()) r.headers.set("Destination", tc.destination);
        deadlineWriter w;
        w.transfers = &f.svc->transfers;
        f.svc->ServeHTTP(w, r);
        EXPECT_EQ(w.rec.status, tc.status) << w.rec.body;
        // The counter is sampled only in Write, so without a body a seen value of 0 would prove
        // nothing.
        EXPECT_FALSE(w.rec.body.empty());
        EXPECT_EQ(w.transfersSeen, tc.counted);
        EXPECT_EQ(f.svc->transfers.load(), 0);
    }
}

TEST(gate, unavailableStorageAnswers503) {
    gateFixture f;
    std::filesystem::rename(f.folder.path, f.folder.path + "-gone");
    // An empty folder now stands at the path, so the path exists but is not the volume the storage
    // was opened on.
    std::filesystem::create_directory(f.folder.path);
    for (auto target : {"/dav/x", "/tolvo-media/v1/info"}) {
        auto rec = f.serve("GET", target);
        EXPECT_EQ(rec.status, 503) << target;
        EXPECT_EQ(rec.body, "Hosted storage is unavailable\n");
    }
    // remove throws on a folder with content, so this also shows that the refused requests wrote
    // nothing into the replacement. The real folder then returns to its path.
    std::filesystem::remove(f.folder.path);
    std::filesystem::rename(f.folder.path + "-gone", f.folder.path);
}

TEST(gate, reservationsExcludeOverlaps) {
    gateFixture f;
    // Overlap goes by whole path components, in either direction: a contains a/b, but a/b and a/bc
    // share only letters.
    struct { std::string_view a, b; bool want; } cases[] = {
        {".", "x", true}, {"x", ".", true}, {"a/b", "a/b", true}, {"a/b/c", "a/b", true}, {"a", "a/b", true},
        {"a/b", "a/bc", false}, {"a/c", "a/b", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(overlaps(tc.a, tc.b), tc.want) << tc.a << " " << tc.b;
    ASSERT_TRUE(f.svc->writes.reserve({"a/b"}));
    EXPECT_FALSE(f.svc->writes.reserve({"a"}));
    EXPECT_FALSE(f.svc->writes.reserve({"a/c", "a/b/x"}));   // all or nothing
    EXPECT_TRUE(f.svc->writes.reserve({"a/c"}));
    EXPECT_EQ(f.svc->writes.size(), 2u);
    f.svc->writes.release({"a/b", "a/c"});
    // The dot overlaps every path, so this passes only if the release emptied the table.
    EXPECT_TRUE(f.svc->writes.reserve({"."}));
}

}  // namespace
}  // namespace tolvo
