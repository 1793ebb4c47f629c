#include "platform/http_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http_stream.h"
#include "tests/platform/http_testing.h"

namespace tolvo::http {
namespace {

using namespace std::chrono_literals;

// Blocking steps leave their loop free, wait in order when every blocking thread is
// busy, take and release their locks on one thread, and hand their exceptions back.
TEST(loops, blockingStepsLeaveTheLoopFreeAndWaitForAThreadInOrder) {
    constexpr int steps = 6;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, finished = 0, caught = 0, quick = 0;
    bool release = false, sameThread = true, offLoop = true;
    {
        loopSet loops(1, 256 * 1024, 2);
        ASSERT_TRUE(loops.valid());
        for (int i = 0; i < steps; i++)
            loops.spawn([&, i] {
                try {
                    blocking([&] {
                        std::unique_lock lock(mu);
                        auto self = std::this_thread::get_id();
                        offLoop = offLoop && !onLoop();
                        most = std::max(most, ++running);
                        cv.notify_all();
                        cv.wait_for(lock, 5s, [&] { return release; });
                        running--;
                        sameThread = sameThread && self == std::this_thread::get_id();
                        if (i == 0) throw std::runtime_error("step failed");
                    });
                } catch (const std::runtime_error&) {
                    std::lock_guard lock(mu);
                    caught++;
                }
                std::lock_guard lock(mu);
                finished++;
                cv.notify_all();
            });
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 2; }));
        }
        // The loop still runs new tasks while its others wait for their steps.
        loops.spawn([&] {
            std::lock_guard lock(mu);
            quick++;
            cv.notify_all();
        });
        {
            std::unique_lock lock(mu);
            EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return quick == 1; }));
            EXPECT_EQ(finished, 0);
            release = true;
            cv.notify_all();
            EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return finished == steps; }));
        }
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(caught, 1);
    EXPECT_TRUE(sameThread);
    EXPECT_TRUE(offLoop);
}

// A task's socket stays watched by its loop between waits, and a wait still sees what
// came while the task was not waiting: bytes sent during a blocking step, bytes left
// behind by a receive that filled its buffer, and room to write that a full socket gets.
TEST(loops, waitsOnAKeptSocketMissNothing) {
    testing::tcpPair pair;
    ASSERT_GE(pair.server, 0);
    ::fcntl(pair.server, F_SETFL, ::fcntl(pair.server, F_GETFL) | O_NONBLOCK);
    std::mutex mu;
    std::condition_variable cv;
    bool firstWaitBegun = false, sendBuffered = false, done = false;
    bool first = false, afterStep = false, leftBehind = false, drainedTimesOut = false, wrote = false;
    clock::duration slowest{};
    {
        loopSet loops(1, 256 * 1024, 1);
        ASSERT_TRUE(loops.valid());
        asio::io_context ioc;
        loops.spawn([&] {
            sockStream s(pair.server, ioc);
            auto timed = [&](auto&& fn) {
                auto start = clock::now();
                bool ok = fn();
                slowest = std::max(slowest, clock::now() - start);
                return ok;
            };
            {
                std::lock_guard lock(mu);
                firstWaitBegun = true;
                cv.notify_all();
            }
            first = waitFor(pair.server, POLLIN, clock::now() + 5s);   // "a", sent once this waits
            blocking([&] {
                ::send(pair.client, "b", 1, 0);
                std::this_thread::sleep_for(50ms);   // its loop hears of "b" meanwhile
            });
            afterStep = timed([&] { return s.awaitInput(clock::now() + 2s); });
            char one[1];
            error_code ec;
            s.recvSome(one, 1, false, ec);   // "a"; "b" waits behind it
            leftBehind = !ec && one[0] == 'a' && timed([&] { return s.awaitInput(clock::now() + 2s); });
            s.recvSome(one, 1, false, ec);
            drainedTimesOut = !ec && one[0] == 'b' && !s.awaitInput(clock::now() + 50ms);

            std::string chunk(64 * 1024, 'x');
            std::size_t buffered = 0;
            while (::send(pair.server, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) buffered++;
            {
                std::lock_guard lock(mu);
                sendBuffered = true;
                cv.notify_all();
            }
            s.writeDeadline = clock::now() + 5s;
            iovec iov{chunk.data(), chunk.size()};
            wrote = s.sendSome(&iov, 1, ec) > 0 && !ec && buffered > 0;
            taskRelease(pair.server);
            std::lock_guard lock(mu);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return firstWaitBegun; }));
        lock.unlock();
        std::this_thread::sleep_for(20ms);
        ::send(pair.client, "a", 1, 0);
        lock.lock();
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return sendBuffered; }));
        lock.unlock();
        char sink[64 * 1024];
        for (int i = 0; i < 10000; i++) {
            pollfd p{pair.client, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0 && ::recv(pair.client, sink, sizeof sink, 0) <= 0) break;
            std::lock_guard relock(mu);
            if (done) break;
        }
    }
    EXPECT_TRUE(first);
    EXPECT_TRUE(afterStep);
    EXPECT_TRUE(leftBehind);
    EXPECT_TRUE(drainedTimesOut);
    EXPECT_TRUE(wrote);
    EXPECT_LT(slowest, 1s);
}

TEST(loops, blockingOffALoopRunsInPlace) {
    auto self = std::this_thread::get_id();
    std::thread::id ran;
    blocking([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, self);
    EXPECT_FALSE(onLoop());
}

}  // namespace
}  // namespace tolvo::http
