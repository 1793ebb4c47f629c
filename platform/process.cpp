#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linuxcalls.h"
#ifdef TOLVO_LINUX_CALLS
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <sys/event.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

extern char** environ;

namespace tolvo::proc {

void raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t want = lim.rlim_max;
#ifdef __APPLE__
    // setrlimit refuses a soft limit above OPEN_MAX, even under an unlimited hard one.
    want = std::min<rlim_t>(want, OPEN_MAX);
#endif
    if (want <= lim.rlim_cur) return;
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::int64_t fileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
    return std::int64_t(std::min<rlim_t>(lim.rlim_cur, INT64_MAX));
}

void returnFreeMemory() {
#if defined(__APPLE__)
    malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

result<std::string> executablePath() {
#ifdef __APPLE__
    // The path the process was started by, which may hold links or "..": realpath
    // makes it the bundle's real place, where the analyzer sits beside it.
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string started(std::size_t(size) + 1, '\0');
    size = std::uint32_t(started.size());
    if (::_NSGetExecutablePath(started.data(), &size) != 0) return {{}, newError("cannot find executable path")};
    started.resize(std::strlen(started.c_str()));
    char* real = ::realpath(started.c_str(), nullptr);
    if (!real) return {{}, sysError("realpath", started, errno)};
    std::string out(real);
    std::free(real);
    return {std::move(out), {}};
#else
    // POSIX has no call for this; the portable build reads it where Linux keeps it.
    char buf[PATH_MAX + 1];
    auto n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) {
        if (errno == ENOENT) return {{}, newError("cannot find executable path")};
        return {{}, sysError("readlink", "/proc/self/exe", errno)};
    }
    return {std::string(buf, std::size_t(n)), {}};
#endif
}

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

namespace {

struct fdGuard {
    int fd = -1;
    fdGuard() = default;
    fdGuard(const fdGuard&) = delete;
    fdGuard& operator=(const fdGuard&) = delete;
    ~fdGuard() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct pipePair {
    fdGuard read, write;
    bool open() {
        int p[2];
#ifdef TOLVO_LINUX_CALLS
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
#else
        // Until the flag is set a child spawned on another thread may inherit an end;
        // where spawn closes every descriptor it is not given, that cannot happen.
        if (::pipe(p) != 0) return false;
        if (::fcntl(p[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(p[1], F_SETFD, FD_CLOEXEC) != 0) {
            int e = errno;
            ::close(p[0]);
            ::close(p[1]);
            errno = e;
            return false;
        }
#endif
        read.fd = p[0];
        write.fd = p[1];
        return true;
    }
};

// exitHandle is a descriptor that turns readable when the child ends: a Linux pidfd
// (close-on-exec by nature), or on macOS a kqueue holding the child's NOTE_EXIT
// (never inherited). -1 where there is none, and the runner then looks every few
// milliseconds instead. It is taken before the first waitpid, so an exit in between
// is seen by that waitpid.
int exitHandle(pid_t pid) {
#if defined(TOLVO_LINUX_CALLS) && defined(SYS_pidfd_open)
    return int(::syscall(SYS_pidfd_open, pid, 0));
#elif defined(__APPLE__)
    int kq = ::kqueue();
    if (kq < 0) return -1;
    struct kevent change;
    EV_SET(&change, uintptr_t(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
        ::close(kq);
        return -1;
    }
    return kq;
#else
    (void)pid;
    return -1;
#endif
}

// spawn starts the child with only the three standard descriptors: ours are all
// close-on-exec, and the system also drops any a library opened without the flag
// (on macOS only the descriptors that the file actions name reach the child; Linux
// closes the rest with closefrom, in the portable build too, as POSIX has no form).
int spawn(pid_t& pid, const command& c, int outFd, int logFd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (logFd >= 0) posix_spawn_file_actions_adddup2(&fa, logFd, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
#ifdef __linux__
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The server ignores SIGPIPE; ignored dispositions survive exec, so reset them all.
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Its own process group, so a kill also reaches anything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, short(flags));

    std::vector<char*> argv{const_cast<char*>(c.path.c_str())};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid, c.path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

int pollTimeout(const context& ctx, bool killed, bool watchExit) {
    int ms = -1;
    auto deadline = ctx.deadline();
    if (!killed && deadline != clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        ms = int(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }
    if (watchExit) ms = ms < 0 ? 10 : std::min(ms, 10);
    return ms;
}

}  // namespace

outcome run(const context& ctx, const command& c, Writer* out, Writer* log) {
    outcome res;
    pipePair outPipe, logPipe;
    // The cancel callback may run on another thread just as run returns; it owns the
    // wake pipe too, so it never writes to a descriptor that was closed and reused.
    auto wake = std::make_shared<pipePair>();
    if ((out && !outPipe.open()) || (log && !logPipe.open()) || !wake->open()) {
        res.startErr = sysError("pipe", "", errno);
        return res;
    }
    ::fcntl(wake->read.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(wake->write.fd, F_SETFL, O_NONBLOCK);
    pid_t pid = -1;
    int rc = spawn(pid, c, outPipe.write.fd, logPipe.write.fd);
    outPipe.write.reset();
    logPipe.write.reset();
    if (rc != 0) {
        res.startErr = sysError("start", c.path, rc);
        return res;
    }
    res.started = true;
    res.outComplete = !out;
    res.logComplete = !log;
    fdGuard exitFd;
    exitFd.fd = exitHandle(pid);
    auto sub = ctx.onDone([wake] {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake->write.fd, &b, 1);
    });

    bool killed = false, reaped = false;
    int status = 0;
    auto buf = std::make_unique<char[]>(65536);
    auto drain = [&](fdGuard& fd, Writer* sink, bool& complete) {
        auto n = ::read(fd.fd, buf.get(), 65536);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n > 0) {
            auto w = sink->Write(std::span<const char>(buf.get(), std::size_t(n)));
            if (!w.err && w.n == std::size_t(n)) return;
        } else if (n == 0) {
            complete = true;
        }
        // A refused chunk closes our end, so the child's next write fails.
        fd.reset();
    };
    for (;;) {
        if (!reaped) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                reaped = true;
                status = st;
            }
        }
        if (reaped && outPipe.read.fd < 0 && logPipe.read.fd < 0) break;
        if (!killed && ctx.done()) {
            // The group is gone with its leader reaped; then only our pipe ends remain.
            if (!reaped) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
            killed = true;
        }
        if (reaped && killed) break;   // a descendant may still hold a pipe: stop reading it
        std::vector<pollfd> fds;
        if (outPipe.read.fd >= 0) fds.push_back({outPipe.read.fd, POLLIN, 0});
        if (logPipe.read.fd >= 0) fds.push_back({logPipe.read.fd, POLLIN, 0});
        if (!reaped && exitFd.fd >= 0) fds.push_back({exitFd.fd, POLLIN, 0});
        fds.push_back({wake->read.fd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), pollTimeout(ctx, killed, !reaped && exitFd.fd < 0));
        if (n <= 0) continue;
        for (const auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == wake->read.fd) {
                char scratch[16];
                while (::read(wake->read.fd, scratch, sizeof scratch) > 0) {
                }
            } else if (p.fd == outPipe.read.fd) {
                drain(outPipe.read, out, res.outComplete);
            } else if (p.fd == logPipe.read.fd) {
                drain(logPipe.read, log, res.logComplete);
            }
        }
    }
    if (!reaped) ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) res.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    return res;
}

}  // namespace tolvo::proc
