/*
 * Checks where the function given to blocking runs. Called from a task on a loop, it goes to one
 * of a limited number of other threads while the loop takes up further tasks; called from an
 * ordinary thread, it runs in place. The first test holds six steps on a latch to see both the
 * limit and the free loop.
 */
#include "platform/http_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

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
        // Declared after the variables that its tasks capture by reference, so those outlive it.
        // The last argument allows two blocking threads for six steps.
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
                        // Waiting gives up mu, which lets a second step enter and bring running to
                        // 2.
                        cv.wait_for(lock, 5s, [&] { return release; });
                        running--;
                        sameThread = sameThread && self == std::this_thread::get_id();
                        // Thrown with mu held: unwinding destroys the lock first, so the catch
                        // clause outside can take mu again.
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
            // The latch is still closed, so the quick task got through while all six steps were
            // unfinished.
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

TEST(loops, blockingOffALoopRunsInPlace) {
    auto self = std::this_thread::get_id();
    std::thread::id ran;
    blocking([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, self);
    EXPECT_FALSE(onLoop());
}

}  // namespace
}  // namespace tolvo::http
