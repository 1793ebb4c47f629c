#include "platform/http_poller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/platform/http_testing.h"

namespace tolvo::http {
namespace {

using namespace std::chrono_literals;
using testing::tcpPair;

std::vector<poller::event> waitOnce(poller& p, std::chrono::milliseconds d) {
    std::vector<poller::event> evs(16);
    evs.resize(p.wait(evs, clock::now() + d));
    return evs;
}

TEST(poller, reportsInputAndTheClientsCloseAsWatched) {
    poller p;
    ASSERT_TRUE(p.valid());
    tcpPair in, closing;
    ASSERT_GE(in.server, 0);
    ASSERT_GE(closing.server, 0);
    int tagIn = 0, tagClosing = 0;
    ASSERT_TRUE(p.add(in.server, &tagIn, true));
    ASSERT_TRUE(p.add(closing.server, &tagClosing, false));
    EXPECT_TRUE(waitOnce(p, 20ms).empty());

    // Bytes wake a socket watched for input, not one watched for its close alone.
    ASSERT_EQ(::send(in.client, "x", 1, 0), 1);
    ASSERT_EQ(::send(closing.client, "y", 1, 0), 1);
    auto evs = waitOnce(p, 2s);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].tag, &tagIn);
    EXPECT_TRUE(evs[0].input);
    EXPECT_FALSE(evs[0].closed);

    // A client that shuts its side, a normal close, is seen whatever it is watched for.
    p.remove(in.server);
    ::shutdown(closing.client, SHUT_WR);
    evs = waitOnce(p, 2s);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].tag, &tagClosing);
    EXPECT_TRUE(evs[0].closed);

    // Watched for input instead, the waiting byte is reported too.
    p.remove(closing.server);
    ASSERT_TRUE(p.add(closing.server, &tagIn, true));
    evs = waitOnce(p, 2s);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].tag, &tagIn);
    EXPECT_TRUE(evs[0].input);
    p.remove(closing.server);
    EXPECT_TRUE(waitOnce(p, 20ms).empty());
}

TEST(poller, wakeEndsAWaitFromAnotherThread) {
    poller p;
    ASSERT_TRUE(p.valid());
    auto start = clock::now();
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        p.wake();
    });
    EXPECT_TRUE(waitOnce(p, 10s).empty());
    t.join();
    EXPECT_LT(clock::now() - start, 5s);
    // The wake is used up: the next wait runs to its deadline.
    start = clock::now();
    EXPECT_TRUE(waitOnce(p, 30ms).empty());
    EXPECT_GE(clock::now() - start, 25ms);
}

}  // namespace
}  // namespace tolvo::http
