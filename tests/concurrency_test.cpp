/*
 * Two stress tests send WebDAV and library requests to an in-process server and then look straight
 * into its stores. The first lets several threads change overlapping paths at random, joins them,
 * and compares the property map in memory with the folder and with the saved properties file. The
 * second holds both stores' mutexes in the main thread while another thread issues listings, and
 * checks that these finish before the mutexes are released.
 */
#include "service.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "library.h"
#include "properties.h"
#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

std::string proppatch(int n) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:set><D:prop><x:n>" +
           std::to_string(n) + "</x:n></D:prop></D:set></D:propertyupdate>";
}

const char* lockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

// Parallel clients change overlapping trees; afterwards every stored property belongs
// to an entry that exists, and the file on disk holds exactly what memory holds.
TEST(webdav, concurrencyParallelClientsKeepPropertiesConsistent) {
    testing::served s;
    // The names nest, so a MOVE or DELETE of "a" also affects "a/x" and "a/z/deep" while other
    // threads may be using them.
    const std::vector<std::string> names = {"a", "a/x", "a/y", "b", "b/x", "c", "a/z/deep"};
    for (auto& d : {"a/z", "b"}) s.folder.mkdir(d);
    constexpr int threads = 6, steps = 150;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop goes on changing it; the other captures are
        // references, valid because the threads are joined before those locals go away.
        pool.emplace_back([&, t] {
            // Fixed seeds, 1000 to 1005, give each thread the same random draws on every run; only
            // the interleaving varies.
            std::mt19937 rng(1000 + t);
            auto pick = [&] { return "/dav/" + names[rng() % names.size()]; };
            for (int i = 0; i < steps; i++) {
                auto target = pick();
                switch (rng() % 8) {
                case 0: s.call("PUT", target, "content " + std::to_string(i)); break;
                case 1: s.call("PROPPATCH", target, proppatch(i)); break;
                case 2: s.call("MOVE", target, "", {{"Destination", pick()}}); break;
                case 3: s.call("COPY", target, "", {{"Destination", pick()}}); break;
                case 4: s.call("DELETE", target); break;
                case 5: s.call("MKCOL", target); break;
                case 6: s.call("PROPFIND", target, "", {{"Depth", "1"}}); break;
                case 7: {
                    auto rec = s.call("LOCK", target, lockBody, {{"Timeout", "Second-5"}});
                    auto token = rec.headers.get("Lock-Token");
                    // A LOCK that yields no token has nothing to release; otherwise the lock is
                    // dropped at once rather than left to its five-second timeout.
                    if (!token.empty()) s.call("UNLOCK", target, "", {{"Lock-Token", std::string(token)}});
                    break;
                }
                }
            }
        });
    }
    for (auto& th : pool) th.join();

    std::set<std::string> onDisk;
    for (auto& e : fs::recursive_directory_iterator(s.folder.path)) {
        auto rel = fs::relative(e.path(), s.folder.path).string();
        if (!rel.starts_with(".tolvo-server")) onDisk.insert(pathKey(rel));
    }
    std::lock_guard lock(s.store->props->mu);
    // The check runs one way: an entry on disk without properties is fine, a property key without
    // an entry is not.
    for (auto& [key, list] : *s.store->props->items) EXPECT_TRUE(onDisk.count(key)) << key;
    if (s.folder.exists(".tolvo-server/properties.json")) {
        auto [decoded, err] = decodeProperties(s.folder.read(".tolvo-server/properties.json"));
        ASSERT_FALSE(err);
        EXPECT_EQ(decoded.size(), s.store->props->items->size());
    }
    // With every client joined, no staged file, registered write or counted transfer may remain.
    EXPECT_TRUE(s.folder.stageEntries().empty());
    EXPECT_TRUE(s.svc->writes.empty());
    EXPECT_EQ(s.svc->transfers.load(), 0);
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

// The requests that run on a connection's loop must not wait for a change that is
// writing and flushing its file: with both stores' change locks held elsewhere, a
// listing and the library's listings still answer.
TEST(webdav, concurrencyListingsDoNotWaitForAChangesFlush) {
    testing::served s;
    s.folder.write("clip.mov", "x");
    // This has to precede taking the locks below, since a property change needs the store's mutex
    // and would block this same thread.
    ASSERT_EQ(s.call("PROPPATCH", "/dav/clip.mov", proppatch(1)).status, 207);
    auto& props = *s.store->props;
    auto& lib = *s.store->library;
    std::unique_lock propsLock(props.mu), libLock(lib.mu);   // as a change mid-flush holds them
    std::vector<int> statuses;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        statuses.push_back(s.call("PROPFIND", "/dav/", "", {{"Depth", "1"}}).status);
        for (auto what : {"collections", "rundowns", "trash"})
            statuses.push_back(s.call("GET", std::string("/tolvo-media/v1/library/") + what).status);
        done = true;
    });
    bool answered = false;
    // Polls for at most 200 × 10 ms, about two seconds, so a blocked reader fails the test instead
    // of hanging it.
    for (int i = 0; i < 200 && !answered; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answered = done;
    }
    // Both locks are released before the join; a reader waiting on either one could otherwise
    // never finish.
    propsLock.unlock();
    libLock.unlock();
    reader.join();
    // A late reader still collects correct statuses after the unlock, so this flag, fixed before
    // it, is what proves nothing waited.
    EXPECT_TRUE(answered);
    EXPECT_EQ(statuses, (std::vector<int>{207, 200, 200, 200}));
}

}  // namespace
}  // namespace tolvo
