#pragma once
// poller waits on many sockets at once and keeps them registered across its waits:
// epoll on Linux, kqueue on macOS, poll over its own list where neither is taken (the
// portable build). It is the server's one way to learn that a request begins to arrive
// on a waiting connection, or that a client went away.

#include <cstddef>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/context.h"

namespace tolvo::http {

// pollMillis is poll's timeout for a deadline: -1 for none, 0 once it has passed.
int pollMillis(clock::time_point deadline);

class poller {
public:
    struct event {
        void* tag;
        bool input;    // bytes (or the end of the stream) wait to be read
        bool closed;   // the client shut its side, or the socket failed
        bool output = false;   // room to write, on a kept socket that expects it
    };

    // kept is what the poller holds of a socket that one task waits on again and again;
    // the task owns it, and fd is -1 while nothing is held.
    struct kept {
        int fd = -1;
        bool output = false;   // room to write is watched as well
    };

    poller();
    ~poller();
    poller(const poller&) = delete;
    poller& operator=(const poller&) = delete;
    // valid is false when the system refused the set or the wake-up pipe.
    bool valid() const;

    // add watches fd for its client closing and, when input is set, for input as well.
    // Only the thread that waits calls add and remove, and a socket leaves before it is
    // closed.
    bool add(int fd, void* tag, bool input);
    void remove(int fd);
    // expect prepares the next wait to report fd for input (or for room to write, with
    // output) and its close. The socket stays registered between waits, so that a task
    // that waits on it again costs no system call: epoll and kqueue report each change
    // once as it comes, also while nobody waits (the caller remembers it); the poll form
    // looks at a kept socket only in the wait that expect prepared. Another fd than
    // k's replaces it. forget ends k before its socket is closed or handed on.
    bool expect(kept& k, int fd, void* tag, bool output);
    void forget(kept& k);

    // wait returns the events of the registered sockets, waiting up to deadline for the
    // first; a wake from another thread ends the wait early with none.
    std::size_t wait(std::span<event> out, clock::time_point deadline);
    void wake();

private:
    struct entry {
        int fd;
        void* tag;
        bool input;
        bool output = false;
        bool once = false;    // a kept socket: polled only while armed
        bool armed = false;
    };
    int set = -1;   // the epoll or kqueue descriptor; the poll form has none
    int wakeRead = -1, wakeWrite = -1;
    bool failed = false;
    // The poll form's registrations, in the order they are polled.
    std::vector<entry> entries;
    std::unordered_map<int, std::size_t> where;
    void drainWake();
};

}  // namespace tolvo::http
