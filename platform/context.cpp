#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo {

// A cancelled parent cancels its children eagerly, so a waiter only ever watches
// its own state and its own (inherited) deadline.
struct context::state {
    std::mutex mu;
    std::condition_variable cv;
    error cancelled;                       // guarded by mu
    clock::time_point deadline = clock::time_point::max();
    std::uint64_t nextID = 1;              // guarded by mu
    std::map<std::uint64_t, std::function<void()>> callbacks;   // guarded by mu
    std::shared_ptr<state> parent;
    std::unique_ptr<subscription> parentLink;

    void cancel(const error& why) {
        std::map<std::uint64_t, std::function<void()>> run;
        {
            std::lock_guard lock(mu);
            if (cancelled) return;
            cancelled = why;
            run.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [id, fn] : run) fn();
    }
};

// The context that never ends holds no state: requests make a child of it each, and
// it costs them nothing to share.
context::context() = default;

error context::err() const {
    if (!st) return {};
    {
        std::lock_guard lock(st->mu);
        if (st->cancelled) return st->cancelled;
    }
    if (st->deadline != clock::time_point::max() && clock::now() >= st->deadline) return errDeadlineExceeded;
    return {};
}

bool context::done() const { return bool(err()); }

clock::time_point context::deadline() const { return st ? st->deadline : clock::time_point::max(); }

bool context::waitUntil(clock::time_point t) const {
    if (!st) {
        while (t == clock::time_point::max()) std::this_thread::sleep_for(std::chrono::hours(24));
        std::this_thread::sleep_until(t);
        return false;
    }
    auto until = std::min(t, st->deadline);
    std::unique_lock lock(st->mu);
    st->cv.wait_until(lock, until, [&] { return bool(st->cancelled); });
    if (st->cancelled) return true;
    return clock::now() >= st->deadline;
}

std::unique_ptr<context::subscription> context::onDone(std::function<void()> fn) const {
    if (!st) return std::make_unique<subscription>(nullptr, 0);   // fn would never run
    std::unique_lock lock(st->mu);
    if (st->cancelled) {
        lock.unlock();
        fn();
        return std::make_unique<subscription>(st, 0);
    }
    auto id = st->nextID++;
    st->callbacks.emplace(id, std::move(fn));
    return std::make_unique<subscription>(st, id);
}

context::subscription::~subscription() {
    if (id == 0) return;
    std::lock_guard lock(st->mu);
    st->callbacks.erase(id);
}

void canceler::operator()() const {
    if (st) st->cancel(errCanceled);
}

context background() { return context(); }

namespace {

cancellable child(const context& parent, clock::time_point t) {
    auto s = std::make_shared<context::state>();
    s->deadline = std::min(t, parent.deadline());
    if (!parent.raw()) return {context(s), canceler(s)};   // a parent that never ends
    s->parent = parent.raw();
    std::weak_ptr<context::state> weak = s;
    // The child holds the subscription, so the parent forgets it once the child dies.
    s->parentLink = parent.onDone([weak] {
        if (auto c = weak.lock()) {
            error why;
            {
                std::lock_guard lock(c->parent->mu);
                why = c->parent->cancelled;
            }
            c->cancel(why ? why : errCanceled);
        }
    });
    return {context(s), canceler(s)};
}

}  // namespace

cancellable withCancel(const context& parent) { return child(parent, clock::time_point::max()); }

cancellable withDeadline(const context& parent, clock::time_point t) { return child(parent, t); }

}  // namespace tolvo
