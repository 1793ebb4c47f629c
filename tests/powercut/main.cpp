// tolvo-powercutfs BACKING MOUNTPOINT mounts BACKING at MOUNTPOINT as a disk that can
// lose its power. It writes "ready" once mounted and then reads commands on standard
// input: "cut" drops everything that no flush covered, rewrites BACKING to what survived
// and answers "cut"; it then mounts the survivor afresh, with no cache of the kernel's
// left from before, and writes "ready" again. "fail CALL ERROR" makes every later CALL
// (fsync of files, fsyncdir of folders, write, rename) fail with ERROR (EIO or ENOSPC)
// and "heal" ends all such failures; both answer "ok". The end of input unmounts with
// everything kept, like a clean shutdown.

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "disk.h"

namespace {

using tolvo::powercut::disk;

disk& self() { return *static_cast<disk*>(fuse_get_context()->private_data); }

// failing holds the errno each call fails with on demand, 0 while it works.
struct failing {
    std::atomic<int> fsync = 0, fsyncdir = 0, write = 0, rename = 0;
} injected;

// setFailure reads "CALL ERROR" of a "fail" command; false for anything else.
bool setFailure(const std::string& order) {
    auto space = order.find(' ');
    auto call = order.substr(0, space), what = space == std::string::npos ? "" : order.substr(space + 1);
    int e = what == "EIO" ? EIO : what == "ENOSPC" ? ENOSPC : 0;
    if (!e) return false;
    if (call == "fsync") injected.fsync = e;
    else if (call == "fsyncdir") injected.fsyncdir = e;
    else if (call == "write") injected.write = e;
    else if (call == "rename") injected.rename = e;
    else return false;
    return true;
}

int fd(const fuse_file_info* fi) { return int(fi->fh); }

void* init(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->hard_remove = 1;   // an unlinked open file goes at once, never to a hidden name
    cfg->nullpath_ok = 1;
    cfg->direct_io = 1;     // every read and write reaches the backing file
    cfg->kernel_cache = 0;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
    // A kernel write-back cache would hold writes back from the disk and so from its
    // record of what was flushed.
    conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE);
    return fuse_get_context()->private_data;
}

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return fi ? self().fgetattr(fd(fi), st) : self().getattr(path, st);
}

int open(const char* path, fuse_file_info* fi) {
    int f = -1;
    int rc = self().open(path, fi->flags, f);
    fi->fh = std::uint64_t(f);
    fi->direct_io = 1;
    return rc;
}

int create(const char* path, mode_t mode, fuse_file_info* fi) {
    int f = -1;
    int rc = self().create(path, fi->flags, mode, f);
    fi->fh = std::uint64_t(f);
    fi->direct_io = 1;
    return rc;
}

int read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    if (self().lost()) return -EIO;
    auto n = ::pread(fd(fi), buf, size, off);
    return n >= 0 ? int(n) : -errno;
}

int write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    if (self().lost()) return -EIO;
    if (int e = injected.write) return -e;
    auto n = ::pwrite(fd(fi), buf, size, off);
    return n >= 0 ? int(n) : -errno;
}

int release(const char*, fuse_file_info* fi) {
    ::close(fd(fi));
    return 0;
}

int truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (!fi) return self().truncate(path, size);
    if (self().lost()) return -EIO;
    return ::ftruncate(fd(fi), size) == 0 ? 0 : -errno;
}

int fallocate(const char*, int mode, off_t off, off_t len, fuse_file_info* fi) {
    if (self().lost()) return -EIO;
    return ::fallocate(fd(fi), mode, off, len) == 0 ? 0 : -errno;
}

int chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (!fi) return self().chmod(path, mode);
    return ::fchmod(fd(fi), mode) == 0 ? 0 : -errno;
}

int utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (!fi) return self().utimens(path, tv);
    return ::futimens(fd(fi), tv) == 0 ? 0 : -errno;
}

int opendir(const char* path, fuse_file_info* fi) {
    int f = -1;
    int rc = self().opendir(path, f);
    fi->fh = std::uint64_t(f);
    return rc;
}

int readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    return self().readdir(fd(fi), [&](const char* name, const struct stat& st) {
        return fill(buf, name, &st, 0, fuse_fill_dir_flags(0)) == 0;
    });
}

int releasedir(const char*, fuse_file_info* fi) {
    ::close(fd(fi));
    return 0;
}

int fsync(const char*, int, fuse_file_info* fi) {
    if (int e = injected.fsync) return -e;
    return self().fsync(fd(fi));
}
int fsyncdir(const char*, int, fuse_file_info* fi) {
    if (int e = injected.fsyncdir) return -e;
    return self().fsyncdir(fd(fi));
}
int readlink(const char* path, char* buf, size_t size) { return self().readlink(path, buf, size); }
int mkdir(const char* path, mode_t mode) { return self().mkdir(path, mode); }
int symlink(const char* target, const char* path) { return self().symlink(target, path); }
int link(const char* from, const char* to) { return self().link(from, to); }
int unlink(const char* path) { return self().unlink(path); }
int rmdir(const char* path) { return self().rmdir(path); }
int rename(const char* from, const char* to, unsigned flags) {
    if (int e = injected.rename) return -e;
    return self().rename(from, to, flags);
}
int statfs(const char*, struct statvfs* st) { return self().statfs(st); }
int flush(const char*, fuse_file_info*) { return 0; }   // closing makes nothing durable

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = getattr;
    ops.readlink = readlink;
    ops.mkdir = mkdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.symlink = symlink;
    ops.rename = rename;
    ops.link = link;
    ops.chmod = chmod;
    ops.truncate = truncate;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.statfs = statfs;
    ops.flush = flush;
    ops.release = release;
    ops.fsync = fsync;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.releasedir = releasedir;
    ops.fsyncdir = fsyncdir;
    ops.create = create;
    ops.utimens = utimens;
    ops.fallocate = fallocate;
    return ops;
}

void say(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// machine is what the command thread and the mounting thread share.
struct machine {
    std::mutex mu;
    std::condition_variable changed;
    bool mounted = false;    // guarded by mu; the loop runs and its signal handlers are set
    bool rebooting = false;  // guarded by mu; the loop ends for a fresh mount of the survivor
    bool ending = false;     // guarded by mu
};

// stopLoop ends the running FUSE loop with the signal its handlers wait for, once there
// is one: the thread sending it blocks that signal, so a loop thread is interrupted.
void stopLoop(machine& m) {
    std::unique_lock lock(m.mu);
    m.changed.wait_for(lock, std::chrono::seconds(30), [&] { return m.mounted || m.ending; });
    if (!m.mounted) return;
    m.mounted = false;
    ::kill(::getpid(), SIGTERM);
}

void commands(disk& d, machine& m) {
    std::string line;
    for (;;) {
        {
            std::lock_guard lock(m.mu);
            if (m.ending) return;
        }
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(0, &c, 1) != 1) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "cut") {
            say(d.cut() == 0 ? "cut\n" : "cut failed\n");
            {
                std::lock_guard lock(m.mu);
                m.rebooting = true;
            }
            stopLoop(m);
        } else if (line.starts_with("fail ")) {
            say(setFailure(line.substr(5)) ? "ok\n" : "unknown failure\n");
        } else if (line == "heal") {
            injected.fsync = injected.fsyncdir = injected.write = injected.rename = 0;
            say("ok\n");
        }
        line.clear();
    }
    {
        std::lock_guard lock(m.mu);
        m.ending = true;
    }
    m.changed.notify_all();
    stopLoop(m);
}

// serve mounts the disk and runs the FUSE loop until it is stopped; false when it
// could not mount.
bool serve(disk& d, const char* program, const char* at, machine& m) {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, program);
    fuse_opt_add_arg(&args, "-ofsname=powercut,subtype=powercut");
    auto ops = operations();
    fuse* f = fuse_new(&args, &ops, sizeof ops, &d);
    fuse_opt_free_args(&args);
    if (!f || fuse_mount(f, at) != 0) {
        std::fprintf(stderr, "%s: cannot mount %s\n", program, at);
        if (f) fuse_destroy(f);
        return false;
    }
    fuse_set_signal_handlers(fuse_get_session(f));
    {
        std::lock_guard lock(m.mu);
        m.mounted = true;
    }
    m.changed.notify_all();
    say("ready\n");
    fuse_loop_mt(f, nullptr);
    {
        std::lock_guard lock(m.mu);
        m.mounted = false;
    }
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT\n", argv[0]);
        return 2;
    }
    try {
        disk d(argv[1]);
        machine m;
        sigset_t stop, old;
        sigemptyset(&stop);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
        pthread_sigmask(SIG_BLOCK, &stop, &old);
        std::thread reader(commands, std::ref(d), std::ref(m));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        bool ok = true;
        for (;;) {
            ok = serve(d, argv[0], argv[2], m);
            std::lock_guard lock(m.mu);
            if (!ok || !m.rebooting || m.ending) break;
            m.rebooting = false;
            d.powerOn();
        }
        {
            std::lock_guard lock(m.mu);
            m.ending = true;
        }
        m.changed.notify_all();
        reader.join();
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
