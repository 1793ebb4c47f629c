#pragma once
// Cancellation contexts: a request, an analysis or a shutdown ends its context,
// and everything waiting on it wakes up.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/error.h"

namespace tolvo {

using clock = std::chrono::steady_clock;

inline const error errCanceled = newError("context canceled");
inline const error errDeadlineExceeded = newError("context deadline exceeded");

// context is a shared handle; copies see the same state. A context is done when it or
// an ancestor was cancelled or its deadline passed. The default context never ends.
class context {
public:
    context();
    bool done() const;
    // err is empty while the context runs, else errCanceled or errDeadlineExceeded.
    error err() const;
    // deadline is clock::time_point::max() when there is none along the chain.
    clock::time_point deadline() const;
    // waitUntil blocks until the context is done or t passes; true when done.
    bool waitUntil(clock::time_point t) const;
    bool waitFor(clock::duration d) const { return waitUntil(clock::now() + d); }
    // onDone runs fn once when the context ends by cancellation (at once if it already
    // has); deadlines are noticed by done() and the waits. The returned handle removes
    // fn when destroyed, so fn never outlives its owner.
    class subscription;
    std::unique_ptr<subscription> onDone(std::function<void()> fn) const;

    struct state;
    explicit context(std::shared_ptr<state> s) : st(std::move(s)) {}
    const std::shared_ptr<state>& raw() const { return st; }

private:
    std::shared_ptr<state> st;
};

class context::subscription {
public:
    subscription(std::shared_ptr<state> s, std::uint64_t id) : st(std::move(s)), id(id) {}
    ~subscription();
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;

private:
    std::shared_ptr<state> st;
    std::uint64_t id;
};

// canceler ends the context it was made with; calling it again does nothing.
// Destroying it does not cancel.
class canceler {
public:
    canceler() = default;
    explicit canceler(std::shared_ptr<context::state> s) : st(std::move(s)) {}
    void operator()() const;
    void cancel() const { (*this)(); }

private:
    std::shared_ptr<context::state> st;
};

struct cancellable {
    context ctx;
    canceler cancel;
};

context background();
// withCancel makes a child that ends with its parent or when cancelled.
cancellable withCancel(const context& parent);
// withDeadline also ends at t (the earlier of t and the parent's deadline).
cancellable withDeadline(const context& parent, clock::time_point t);
inline cancellable withTimeout(const context& parent, clock::duration d) {
    return withDeadline(parent, clock::now() + d);
}

}  // namespace tolvo
