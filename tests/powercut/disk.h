#pragma once
// A disk that can lose its power: every change goes straight through to a backing folder,
// and beside it a record of what a flush has made durable, on the terms POSIX gives and
// no better. A file's contents become durable when that file is flushed (fsync or
// fdatasync); a name (a create, mkdir, symlink, link, unlink, rmdir, or either side of a
// rename) when the directory holding it is flushed. So a rename across two directories is
// only whole once both are flushed, a new file is reachable only once its directory is,
// and a file renamed over another without its own flush comes back empty. A cut replaces
// the backing folder with the durable state.
//
// The calls mirror the file-system calls a FUSE layer forwards: paths begin with "/" and
// name entries of the backing folder, results are 0 or -errno, open descriptors are real
// descriptors of the backing files. Inode numbers are the disk's own and outlive a cut,
// as a real disk's do. Anything else the durable state does not say (times, modes,
// owners) is not kept: a survivor gets default modes and fresh times.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolvo::powercut {

class disk {
public:
    // disk takes what backing holds now as durable, as after a clean shutdown.
    explicit disk(std::string backing);
    ~disk();
    disk(const disk&) = delete;
    disk& operator=(const disk&) = delete;

    int getattr(const char* path, struct stat* st);
    int fgetattr(int fd, struct stat* st);
    // readdir calls fill for each entry of the directory open on fd, "." and ".." included,
    // with its inode number and type; fill returns false to stop.
    int readdir(int fd, const std::function<bool(const char* name, const struct stat& st)>& fill);
    int readlink(const char* path, char* buf, std::size_t size) const;
    // open and create leave the backing descriptor in fd; the caller closes it.
    int open(const char* path, int flags, int& fd) const;
    int create(const char* path, int flags, mode_t mode, int& fd);
    int opendir(const char* path, int& fd) const;
    int mkdir(const char* path, mode_t mode);
    int symlink(const char* target, const char* path);
    int link(const char* from, const char* to);
    int unlink(const char* path);
    int rmdir(const char* path);
    int rename(const char* from, const char* to, unsigned flags);
    int truncate(const char* path, off_t size) const;
    int chmod(const char* path, mode_t mode) const;
    int utimens(const char* path, const struct timespec times[2]) const;
    int statfs(struct statvfs* st) const;

    // fsync makes the contents of the file open on fd durable, as they are now.
    int fsync(int fd);
    // fsyncdir makes the entries of the directory open on fd durable, as they are now.
    int fsyncdir(int fd);
    // cut drops everything that no flush covered and rewrites the backing folder to
    // what survived. Until powerOn every call fails with EIO, as on a machine without
    // power; after it the survivor is served, all of it durable.
    int cut();
    void powerOn() { powerLost = false; }
    bool lost() const { return powerLost; }

private:
    enum class kind { file, dir, link };
    using id = std::uint64_t;
    std::mutex mu;
    std::string backing;
    int root = -1;
    std::atomic<bool> powerLost = false;
    id nextID = 1;                                                // guarded by mu
    std::map<ino_t, id> live;                                     // guarded by mu; named backing inodes
    std::map<id, kind> kinds;                                     // guarded by mu
    std::map<id, std::map<std::string, id>> names;                // guarded by mu; durable entries of directories
    std::map<id, std::shared_ptr<const std::string>> contents;    // guarded by mu; durable data and link targets
    std::size_t heldBytes = 0;                                    // guarded by mu

    id fresh(ino_t ino, kind k);
    id known(const struct stat& st);
    ino_t number(const struct stat& st) const;
    void scan(int dirfd, id dir);
    void forget(const struct stat& st);
    void keep(id node, std::string data);
    void collect();
    void materialize(id dir, const std::string& at, std::map<id, std::string>& made);
};

}  // namespace tolvo::powercut
