#include "platform/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(context, cancellationReachesChildrenAndWaiters) {
    auto parent = withCancel(background());
    auto child = withCancel(parent.ctx);
    std::atomic<int> fired = 0;
    auto sub = child.ctx.onDone([&] { fired++; });
    EXPECT_FALSE(child.ctx.done());
    std::thread waiter([&] { EXPECT_TRUE(child.ctx.waitFor(std::chrono::seconds(10))); });
    parent.cancel();
    waiter.join();
    EXPECT_TRUE(child.ctx.err().is(errCanceled));
    EXPECT_EQ(fired.load(), 1);
    parent.cancel();   // a second cancel does nothing
    EXPECT_EQ(fired.load(), 1);
    // The context that never ends: its waits run out, its callbacks never run.
    EXPECT_FALSE(background().done());
    EXPECT_FALSE(background().waitFor(std::chrono::milliseconds(10)));
    EXPECT_EQ(background().deadline(), clock::time_point::max());
    auto never = background().onDone([&] { fired++; });
    EXPECT_EQ(fired.load(), 1);
}

TEST(context, deadlineEndsContextAndInherits) {
    auto timed = withTimeout(background(), std::chrono::milliseconds(20));
    auto child = withCancel(timed.ctx);
    EXPECT_EQ(child.ctx.deadline(), timed.ctx.deadline());
    EXPECT_TRUE(child.ctx.waitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(child.ctx.err().is(errDeadlineExceeded));
    auto later = withTimeout(timed.ctx, std::chrono::hours(1));
    EXPECT_EQ(later.ctx.deadline(), timed.ctx.deadline());   // never later than the parent
}

TEST(context, subscriptionRemovedWhenDestroyed) {
    auto c = withCancel(background());
    int fired = 0;
    { auto sub = c.ctx.onDone([&] { fired++; }); }
    c.cancel();
    EXPECT_EQ(fired, 0);
    auto late = c.ctx.onDone([&] { fired++; });   // already done: runs at once
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace tolvo
