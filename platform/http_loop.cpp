// The loop threads and their tasks: a poller, a timer map and a queue of new tasks per
// loop; a task waits on its socket by registering it and switching back to the loop.
#include "platform/http_loop.h"
#include "platform/http_poller.h"

#include <poll.h>
#include <pthread.h>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#if defined(__SANITIZE_THREAD__)
#define TOLVO_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVO_TSAN_FIBERS 1
#endif
#endif
#ifdef TOLVO_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

#include <map>
#include <mutex>
#include <thread>

namespace tolvo::http {

namespace ctx = boost::context;

namespace {

// ThreadSanitizer follows each switch between the loop and a task as a switch between
// fibers of its own; elsewhere these do nothing.
#ifdef TOLVO_TSAN_FIBERS
void* newSanitizerFiber() { return __tsan_create_fiber(0); }
void* currentSanitizerFiber() { return __tsan_get_current_fiber(); }
void switchSanitizerFiber(void* f) { __tsan_switch_to_fiber(f, 0); }
void destroySanitizerFiber(void* f) { __tsan_destroy_fiber(f); }
#else
void* newSanitizerFiber() { return nullptr; }
void* currentSanitizerFiber() { return nullptr; }
void switchSanitizerFiber(void*) {}
void destroySanitizerFiber(void*) {}
#endif

struct task {
    ctx::fiber self;     // the task while it is suspended
    ctx::fiber caller;   // its loop while it runs
    loop* home = nullptr;
    std::function<void()> fn;
    bool done = false;
    bool timedOut = false;
    std::multimap<clock::time_point, task*>::iterator timer;
    bool hasTimer = false;
    void* sanitizerFiber = nullptr;
    void* loopSanitizerFiber = nullptr;
};

thread_local task* current = nullptr;

}  // namespace

class loop {
public:
    explicit loop(std::size_t stackBytes) : stackBytes(stackBytes) {
        if (!p.valid()) return;
        worker = std::thread([this] { run(); });
        started = true;
    }
    ~loop() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        p.wake();
        if (worker.joinable()) worker.join();
    }
    bool valid() const { return started; }

    bool spawn(std::function<void()> fn) {
        {
            std::lock_guard lock(mu);
            incoming.push_back(std::move(fn));
        }
        p.wake();
        return true;
    }

    bool wait(task& t, int fd, short events, clock::time_point deadline) {
        bool out = (events & POLLOUT) != 0;
        if (!p.addFor(fd, &t, out)) return true;   // let the next call report the socket's state
        if (deadline != clock::time_point::max()) {
            t.timer = timers.emplace(deadline, &t);
            t.hasTimer = true;
        }
        t.timedOut = false;
        switchSanitizerFiber(t.loopSanitizerFiber);
        t.caller = std::move(t.caller).resume();
        p.remove(fd);
        if (t.hasTimer) {
            timers.erase(t.timer);
            t.hasTimer = false;
        }
        return !t.timedOut;
    }

private:
    void resume(task* t) {
        current = t;
        t->loopSanitizerFiber = currentSanitizerFiber();
        switchSanitizerFiber(t->sanitizerFiber);
        t->self = std::move(t->self).resume();
        current = nullptr;
        if (t->done) {
            live--;
            destroySanitizerFiber(t->sanitizerFiber);
            delete t;
        }
    }

    void startTasks() {
        std::vector<std::function<void()>> fresh;
        {
            std::lock_guard lock(mu);
            fresh.swap(incoming);
        }
        for (auto& fn : fresh) {
            auto* t = new task;
            t->home = this;
            t->fn = std::move(fn);
            t->sanitizerFiber = newSanitizerFiber();
            t->self = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(stackBytes), [t](ctx::fiber&& c) {
                t->caller = std::move(c);
                t->fn();
                t->fn = nullptr;
                t->done = true;
                switchSanitizerFiber(t->loopSanitizerFiber);
                return std::move(t->caller);
            });
            live++;
            resume(t);
        }
    }

    void run() {
        std::vector<poller::event> evs(256);
        for (;;) {
            startTasks();
            {
                std::lock_guard lock(mu);
                if (stopping && live == 0 && incoming.empty()) return;
            }
            auto deadline = timers.empty() ? clock::time_point::max() : timers.begin()->first;
            auto n = p.wait(evs, deadline);
            for (std::size_t i = 0; i < n; i++) resume(static_cast<task*>(evs[i].tag));
            auto now = clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                auto* t = timers.begin()->second;
                timers.erase(timers.begin());
                t->hasTimer = false;
                t->timedOut = true;
                resume(t);
            }
        }
    }

    std::size_t stackBytes;
    poller p;
    std::thread worker;
    bool started = false;
    std::mutex mu;
    std::vector<std::function<void()>> incoming;   // guarded by mu
    bool stopping = false;                          // guarded by mu
    std::size_t live = 0;                           // the loop thread's
    std::multimap<clock::time_point, task*> timers; // the loop thread's
};

std::optional<bool> taskWait(int fd, short events, clock::time_point deadline) {
    if (!current) return std::nullopt;
    return current->home->wait(*current, fd, events, deadline);
}

loopSet::loopSet(std::size_t count, std::size_t stackBytes) {
    for (std::size_t i = 0; i < count; i++) loops.push_back(std::make_unique<loop>(stackBytes));
}

loopSet::~loopSet() { loops.clear(); }

bool loopSet::valid() const {
    for (auto& l : loops)
        if (!l->valid()) return false;
    return !loops.empty();
}

bool loopSet::spawn(std::function<void()> fn) {
    return loops[next++ % loops.size()]->spawn(std::move(fn));
}

}  // namespace tolvo::http
