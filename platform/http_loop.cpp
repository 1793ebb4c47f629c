// The loop threads and their tasks: a poller, a timer map, a queue of new tasks and one
// of tasks to resume per loop; a task waits on its socket by registering it and switching
// back to the loop, and takes a blocking step by handing it to the pool and switching
// back, to be resumed once a blocking thread has run it.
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

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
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

// A blocking thread with nothing to do waits this long for a step before it ends.
constexpr auto blockingIdleWait = std::chrono::seconds(5);

struct task;

// step is one blocking step of a task, from its hand-over to its return.
struct step {
    const std::function<void()>* fn;
    task* t;
    std::exception_ptr failed;
};

// waiter is what a loop's poller and timers name: a task waiting on its socket, or a
// watch, which runs a function of the loop's own once its socket or deadline comes.
struct waiter {
    explicit waiter(bool isTask) : isTask(isTask) {}
    bool isTask;
    std::multimap<clock::time_point, waiter*>::iterator timer;
    bool hasTimer = false;
};

struct task : waiter {
    task() : waiter(true) {}
    ctx::fiber self;     // the task while it is suspended
    ctx::fiber caller;   // its loop while it runs
    loop* home = nullptr;
    std::function<void()> fn;
    bool done = false;
    bool timedOut = false;
    void* sanitizerFiber = nullptr;
    void* loopSanitizerFiber = nullptr;
    // The socket the task waits on stays in its loop's poller between waits; a change
    // that came while the task did not wait for it makes its next such wait return at once.
    poller::kept socket;
    bool waiting = false;
    bool wantsOutput = false;
    bool sawInput = false;
    bool sawOutput = false;
    int clientFd = -1;                  // see watchClient
    std::function<void()> clientClosed;
};

struct watch : waiter {
    watch() : waiter(false) {}
    int fd = -1;
    bool input = false;   // else only the socket's close counts
    std::function<void(bool input, bool closed)> fn;
};

thread_local task* current = nullptr;
thread_local loop* currentLoop = nullptr;   // on a loop's own thread

// stackCache keeps a loop's stacks of ended tasks for its next ones: a new stack costs a
// map, a guard page and, at its end, an unmap that interrupts every core the process
// runs on. The loop thread alone uses it.
class stackCache {
public:
    explicit stackCache(std::size_t bytes) : fresh(bytes) {}
    ~stackCache() {
        for (auto& s : kept) fresh.deallocate(s);
    }
    stackCache(const stackCache&) = delete;
    stackCache& operator=(const stackCache&) = delete;
    ctx::stack_context take() {
        if (kept.empty()) return fresh.allocate();
        auto s = kept.back();
        kept.pop_back();
        return s;
    }
    void give(ctx::stack_context& s) {
        if (kept.size() < keep) kept.push_back(s);
        else fresh.deallocate(s);
    }

private:
    // Only the pages a task touched cost memory, a few for most.
    static constexpr std::size_t keep = 16;
    ctx::protected_fixedsize_stack fresh;
    std::vector<ctx::stack_context> kept;
};

// cachedStack is the stack allocator of a loop's tasks.
struct cachedStack {
    stackCache* cache;
    ctx::stack_context allocate() { return cache->take(); }
    void deallocate(ctx::stack_context& s) noexcept { cache->give(s); }
};

}  // namespace

// blockingPool runs the tasks' blocking steps on threads of its own, started as steps
// come and ended after a while without one.
class blockingPool {
public:
    blockingPool(std::size_t maxThreads, std::size_t stackBytes) : maxThreads(maxThreads), stackBytes(stackBytes) {}
    ~blockingPool() {
        std::unique_lock lock(mu);
        stopping = true;
        more.notify_all();
        changed.wait(lock, [&] { return live == 0; });
        joinFinished(lock);
    }

    // submit queues s; resumed is how its task gets back to its loop.
    void submit(step& s, std::function<void(task*)> resumed);

private:
    struct worker {
        thread t;
    };
    void work(worker& w);
    // run takes s and hands its task back, with mu released.
    static void run(step& s, const std::function<void(task*)>& back) {
        try {
            (*s.fn)();
        } catch (...) {
            s.failed = std::current_exception();
        }
        back(s.t);
    }
    void joinFinished(std::unique_lock<std::mutex>& lock) {
        std::vector<thread> done;
        done.swap(finished);
        lock.unlock();
        for (auto& t : done) t.join();
        lock.lock();
    }

    std::size_t maxThreads;
    std::size_t stackBytes;
    std::mutex mu;
    std::condition_variable more;      // a step was queued, or the pool stops
    std::condition_variable changed;   // a thread ended
    std::deque<std::pair<step*, std::function<void(task*)>>> queue;   // guarded by mu
    std::list<worker> workers;         // guarded by mu
    std::vector<thread> finished;      // guarded by mu; ended threads, to join
    std::size_t live = 0;              // guarded by mu
    std::size_t idle = 0;              // guarded by mu
    bool stopping = false;             // guarded by mu
};

void blockingPool::submit(step& s, std::function<void(task*)> resumed) {
    std::unique_lock lock(mu);
    queue.emplace_back(&s, std::move(resumed));
    if (idle > queue.size() - 1) return more.notify_one();
    if (live >= maxThreads) return;   // the next thread to finish a step takes it
    if (!finished.empty()) joinFinished(lock);
    auto& w = workers.emplace_back();
    live++;
    if (w.t.start([this, &w] { work(w); }, stackBytes)) return;
    live--;
    workers.pop_back();
    // Without a new thread the step waits for a running one; with none at all, it runs
    // here, on its loop, rather than never.
    if (live > 0) return;
    auto [queued, back] = std::move(queue.back());
    queue.pop_back();
    lock.unlock();
    run(*queued, back);
}

void blockingPool::work(worker& w) {
    std::unique_lock lock(mu);
    for (;;) {
        if (queue.empty()) {
            if (stopping) break;
            idle++;
            bool got = more.wait_for(lock, blockingIdleWait, [&] { return !queue.empty() || stopping; });
            idle--;
            if (!got) break;
            continue;
        }
        auto [s, back] = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        run(*s, back);
        lock.lock();
    }
    // The next submit or the pool's end joins this thread; nothing after this touches w.
    finished.push_back(w.t);
    workers.remove_if([&](const worker& x) { return &x == &w; });
    live--;
    changed.notify_all();
}

class loop {
public:
    loop(std::size_t stackBytes, blockingPool& pool) : pool(&pool), stacks(stackBytes) {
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

    // post resumes t on this loop; from any thread.
    void post(task* t) {
        // The wake is under mu: once the loop can see t, it may finish it and end, and
        // with it the poller that the wake writes to.
        std::lock_guard lock(mu);
        ready.push_back(t);
        p.wake();
    }

    void blockingStep(task& t, const std::function<void()>& fn) {
        step s{&fn, &t, nullptr};
        watch* w = nullptr;
        p.forget(t.socket);   // the watch below takes the socket, and the next wait takes it back
        if (t.clientClosed)
            w = addWatch(t.clientFd, false, clock::time_point::max(), [&](bool, bool) {
                w = nullptr;
                t.clientClosed();
            });
        // The loop cannot resume t before t has switched back to it below, so the pool
        // may hand it back at once.
        pool->submit(s, [this](task* done) { post(done); });
        switchSanitizerFiber(t.loopSanitizerFiber);
        t.caller = std::move(t.caller).resume();
        if (w) removeWatch(w);
        if (s.failed) std::rethrow_exception(s.failed);
    }

    // spawn starts fn as a task, call runs it as a function of the loop; from any thread.
    bool spawn(std::function<void()> fn) { return queue(incoming, std::move(fn)); }
    bool call(std::function<void()> fn) { return queue(calls, std::move(fn)); }

    // addWatch runs fn once fd has input (or, without input, once its client closes) or
    // deadline passes; from the loop's thread. Null when the socket cannot be watched.
    watch* addWatch(int fd, bool input, clock::time_point deadline, std::function<void(bool, bool)> fn) {
        auto w = std::make_unique<watch>();
        w->fd = fd;
        w->input = input;
        w->fn = std::move(fn);
        if (!p.add(fd, w.get(), input)) return nullptr;
        if (deadline != clock::time_point::max()) {
            w->timer = timers.emplace(deadline, w.get());
            w->hasTimer = true;
        }
        return w.release();
    }

    void removeWatch(watch* w) {
        p.remove(w->fd);
        if (w->hasTimer) timers.erase(w->timer);
        delete w;
    }

    bool wait(task& t, int fd, short events, clock::time_point deadline) {
        bool out = (events & POLLOUT) != 0;
        // A socket registered afresh reports what it has at once.
        if (t.socket.fd != fd) t.sawInput = t.sawOutput = false;
        if (bool& saw = out ? t.sawOutput : t.sawInput; saw) {
            saw = false;
            return true;
        }
        if (!p.expect(t.socket, fd, static_cast<waiter*>(&t), out)) return true;   // let the next call report the socket's state
        if (deadline != clock::time_point::max()) {
            t.timer = timers.emplace(deadline, &t);
            t.hasTimer = true;
        }
        t.timedOut = false;
        t.waiting = true;
        t.wantsOutput = out;
        switchSanitizerFiber(t.loopSanitizerFiber);
        t.caller = std::move(t.caller).resume();
        t.waiting = false;
        if (t.hasTimer) {
            timers.erase(t.timer);
            t.hasTimer = false;
        }
        return !t.timedOut;
    }

    void release(task& t, int fd) {
        if (t.socket.fd == fd) p.forget(t.socket);
    }

private:
    template <class List>
    bool queue(List& list, std::function<void()> fn) {
        std::lock_guard lock(mu);
        list.push_back(std::move(fn));
        p.wake();
        return true;
    }

    // fire ends w with what happened; a watch of a socket's close alone outlives the
    // client's next bytes.
    void fire(watch* w, bool input, bool closed) {
        if (!w->input && !closed && input) return;
        auto fn = std::move(w->fn);
        removeWatch(w);
        fn(input, closed);
    }

    void runCalls() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mu);
            now.swap(calls);
        }
        for (auto& fn : now) fn();
    }

    void resume(task* t) {
        current = t;
        t->loopSanitizerFiber = currentSanitizerFiber();
        switchSanitizerFiber(t->sanitizerFiber);
        t->self = std::move(t->self).resume();
        current = nullptr;
        if (t->done) {
            live--;
            p.forget(t->socket);   // a task that never released its socket; see taskRelease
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
            t->self = ctx::fiber(std::allocator_arg, cachedStack{&stacks}, [t](ctx::fiber&& c) {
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

    void resumeReady() {
        std::vector<task*> back;
        {
            std::lock_guard lock(mu);
            back.swap(ready);
        }
        for (auto* t : back) resume(t);
    }

    // dispatch resumes a task whose wait the event answers, and otherwise keeps it for
    // the task's next wait. A task that waits for nothing leaves the poller until it
    // waits again, so that requests sent ahead wake its loop once, not on every arrival.
    void dispatch(task* t, const poller::event& e) {
        bool input = e.input || e.closed, output = e.output || e.closed;
        if (t->waiting && (t->wantsOutput ? output : input)) return resume(t);
        t->sawInput = t->sawInput || input;
        t->sawOutput = t->sawOutput || output;
        if (!t->waiting) p.forget(t->socket);
    }

    void run() {
        currentLoop = this;
        std::vector<poller::event> evs(256);
        for (;;) {
            runCalls();
            startTasks();
            resumeReady();
            {
                std::lock_guard lock(mu);
                if (stopping && live == 0 && incoming.empty() && calls.empty()) return;
                if (!incoming.empty() || !ready.empty() || !calls.empty()) continue;
            }
            auto deadline = timers.empty() ? clock::time_point::max() : timers.begin()->first;
            auto n = p.wait(evs, deadline);
            // A waiter is named by at most one event of a wait, and none ends another.
            for (std::size_t i = 0; i < n; i++) {
                auto* w = static_cast<waiter*>(evs[i].tag);
                if (w->isTask) dispatch(static_cast<task*>(w), evs[i]);
                else fire(static_cast<watch*>(w), evs[i].input, evs[i].closed);
            }
            auto now = clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                auto* w = timers.begin()->second;
                timers.erase(timers.begin());
                w->hasTimer = false;
                if (!w->isTask) {
                    fire(static_cast<watch*>(w), false, false);
                    continue;
                }
                auto* t = static_cast<task*>(w);
                t->timedOut = true;
                resume(t);
            }
        }
    }

public:
    blockingPool* pool;

private:
    stackCache stacks;   // before the thread: its tasks' stacks go back here
    poller p;
    std::thread worker;
    bool started = false;
    std::mutex mu;
    std::vector<std::function<void()>> incoming;   // guarded by mu
    std::vector<task*> ready;                       // guarded by mu; back from the pool
    std::vector<std::function<void()>> calls;      // guarded by mu
    bool stopping = false;                          // guarded by mu
    std::size_t live = 0;                           // the loop thread's
    std::multimap<clock::time_point, waiter*> timers;   // the loop thread's
};

std::optional<bool> taskWait(int fd, short events, clock::time_point deadline) {
    if (!current) return std::nullopt;
    return current->home->wait(*current, fd, events, deadline);
}

void blocking(const std::function<void()>& fn) {
    if (!current) return fn();
    auto* t = current;
    t->home->blockingStep(*t, fn);
}

void taskRelease(int fd) {
    if (current) current->home->release(*current, fd);
}

void watchClient(int fd, std::function<void()> onClosed) {
    if (!current) return;
    current->clientFd = fd;
    current->clientClosed = std::move(onClosed);
}

bool watchSocket(int fd, bool input, clock::time_point deadline, std::function<void(bool input, bool closed)> fn) {
    return currentLoop && currentLoop->addWatch(fd, input, deadline, std::move(fn)) != nullptr;
}

void startTask(std::function<void()> fn) {
    if (currentLoop) currentLoop->spawn(std::move(fn));
}

bool onLoop() { return current != nullptr; }

loopSet::loopSet(std::size_t count, std::size_t stackBytes, std::size_t maxBlocking)
    : pool(std::make_unique<blockingPool>(maxBlocking, stackBytes)) {
    for (std::size_t i = 0; i < count; i++) loops.push_back(std::make_unique<loop>(stackBytes, *pool));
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

bool loopSet::call(std::function<void()> fn) {
    return loops[next++ % loops.size()]->call(std::move(fn));
}

}  // namespace tolvo::http
