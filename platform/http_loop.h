#pragma once
// Connections as tasks on a few loop threads. Each task is a stackful fiber
// (Boost.Context) that runs a connection in the blocking style of the rest of the
// server: where it would wait for its socket, it gives its loop back to the others, and
// a step that may wait on the disk or on another request runs on a blocking thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <pthread.h>
#include <memory>
#include <optional>
#include <vector>

#include "platform/context.h"

namespace tolvo::http {

class loop;
class blockingPool;

// thread is a joinable pthread with a chosen stack size (std::thread cannot set one).
class thread {
public:
    bool start(std::function<void()> fn, std::size_t stackBytes) {
        auto owned = std::make_unique<std::function<void()>>(std::move(fn));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stackBytes);
        int rc = pthread_create(&handle, &attr, &thread::run, owned.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) return false;
        owned.release();
        started = true;
        return true;
    }
    void join() {
        if (!started) return;
        pthread_join(handle, nullptr);
        started = false;
    }
    bool joinable() const { return started; }

private:
    static void* run(void* arg) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
    }
    pthread_t handle{};
    bool started = false;
};

// taskWait waits for events (POLLIN, POLLOUT) on fd up to deadline inside the calling
// task, false on timeout; nullopt when the caller runs on no task.
std::optional<bool> taskWait(int fd, short events, clock::time_point deadline);

// taskRelease takes fd out of the calling task's loop, where it stays between the
// task's waits; the task calls it before it closes fd or hands it to another thread.
// Nothing when the caller runs on no task.
void taskRelease(int fd);

// blocking runs fn where it may wait as long as it likes. Called on a task, the task
// moves to one of its loop set's blocking threads for fn and then returns to its loop,
// which serves its other tasks meanwhile; called elsewhere, fn runs on the caller's
// thread. The caller holds no lock across the call (a task's lock would be released on
// another thread, or held while its loop runs others): fn takes and releases its own.
// An exception of fn reaches the caller.
void blocking(const std::function<void()>& fn);

// watchClient has each later blocking step of the calling task watched: should the
// client of fd shut its side meanwhile, onClosed runs on the loop's thread, once a step.
// An empty onClosed ends the watching. Off a task it does nothing.
void watchClient(int fd, std::function<void()> onClosed);

// On a loop's own thread (its tasks and the functions it calls):
// watchSocket runs fn on the loop's thread once fd has input (or, without input, once
// its client closes its side) or deadline passes; false when fd cannot be watched.
bool watchSocket(int fd, bool input, clock::time_point deadline, std::function<void(bool input, bool closed)> fn);
// startTask starts fn as a task on the same loop.
void startTask(std::function<void()> fn);

// onLoop tells whether the caller runs on a loop's task.
bool onLoop();

// loopSet is a fixed set of loop threads and the bounded pool of blocking threads that
// their tasks share.
class loopSet {
public:
    // Tasks and blocking threads get stacks of stackBytes; at most maxBlocking blocking
    // threads run at once, and further steps wait for one in order.
    loopSet(std::size_t count, std::size_t stackBytes, std::size_t maxBlocking);
    ~loopSet();   // waits for every task to end
    loopSet(const loopSet&) = delete;
    loopSet& operator=(const loopSet&) = delete;
    bool valid() const;
    bool spawn(std::function<void()> fn);
    // call runs fn on one of the loops' threads, in turn, as a function of the loop.
    bool call(std::function<void()> fn);
    std::size_t size() const { return loops.size(); }

private:
    std::unique_ptr<blockingPool> pool;   // outlives the loops, whose tasks it serves
    std::vector<std::unique_ptr<loop>> loops;
    std::atomic<std::size_t> next{0};
};

}  // namespace tolvo::http
