#pragma once
// Facts about the running process that only the platform knows, and child processes
// started by path with their output drained into sinks.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tolvo::proc {

// executablePath is the absolute path of the running executable, links resolved
// (Linux: /proc/self/exe; macOS: the loader's path, made real); "cannot find
// executable path" when the platform has none.
result<std::string> executablePath();

// raiseFileLimit lifts the process's soft limit of open files to its hard limit (on
// macOS at most OPEN_MAX, the most the kernel takes there), as a server that holds a
// descriptor per connection needs; a process started by a desktop application gets
// only 256. A limit it cannot raise stays as it was.
void raiseFileLimit();

// fileLimit is the soft limit of open files in force, or -1 when there is none.
std::int64_t fileLimit();

// returnFreeMemory hands the memory that the allocator holds free back to the system.
// It walks the whole heap: for after a crowd of connections has gone, not for each.
void returnFreeMemory();

// environment is the process's own environment, in its order ("NAME=value" entries).
std::vector<std::string> environment();

// command is one child: path is executed as it is (no shell, no search of PATH), args
// are argv[1..], env is the whole environment of the child.
struct command {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// outcome tells how a child ended. started is false when it could not be started
// (startErr says why); a child killed by a signal has signal set and exitStatus -1.
// A stream is complete when it was read to its end, every chunk taken by its sink.
struct outcome {
    bool started = false;
    error startErr;
    int exitStatus = -1;
    int signal = 0;
    bool outComplete = false;
    bool logComplete = false;
    bool succeeded() const { return started && exitStatus == 0 && outComplete && logComplete; }
};

// run starts c with standard input on the null device, standard output into out and
// standard error into log (a null sink is the null device), and waits until the child
// has ended and both streams are drained. When a sink refuses a chunk its pipe is
// closed, so the child's next write to it fails. When ctx ends first, the child and
// its process group are killed with SIGKILL. The child is always reaped; it inherits
// no descriptor but the three standard ones, and default signal dispositions with an
// empty signal mask.
outcome run(const context& ctx, const command& c, Writer* out, Writer* log);

}  // namespace tolvo::proc
