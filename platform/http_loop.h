#pragma once
// Connections as tasks on a few loop threads (work in progress). Each task is a stackful
// fiber (Boost.Context) that runs a connection in the blocking style of the rest of the
// server: where it would wait for its socket, it gives its loop back to the others.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/context.h"

namespace tolvo::http {

class loop;

// taskWait waits for events (POLLIN, POLLOUT) on fd up to deadline inside the calling
// task, false on timeout; nullopt when the caller runs on no task.
std::optional<bool> taskWait(int fd, short events, clock::time_point deadline);

// loopSet is a fixed set of loop threads; spawn starts fn as a task on one of them.
class loopSet {
public:
    loopSet(std::size_t count, std::size_t stackBytes);
    ~loopSet();   // waits for every task to end
    loopSet(const loopSet&) = delete;
    loopSet& operator=(const loopSet&) = delete;
    bool valid() const;
    bool spawn(std::function<void()> fn);

private:
    std::vector<std::unique_ptr<loop>> loops;
    std::atomic<std::size_t> next{0};
};

}  // namespace tolvo::http
