#pragma once
// A directory handle that confines every operation to the folder it opened:
// no "..", no absolute path and no symbolic link anywhere in a path.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace tolvo::rootfs {

// errPathEscapes refuses a path that is empty, absolute, holds a NUL byte, or holds an
// empty, "." or ".." component ("." alone is the root). errLinkInPath refuses a symbolic link met where a path is resolved. Both
// have the permission kind; the errors of root wrap them as "op path: text".
inline const error errPathEscapes = newError("path escapes from parent", errKind::permission);
inline const error errLinkInPath = newError("symbolic link in path", errKind::permission);

// fileInfo is what lstat or fstat reports.
struct fileInfo {
    std::string name;             // last path component ("." for the root)
    std::int64_t size = 0;
    std::uint32_t mode = 0;       // st_mode: type and permission bits
    std::int64_t mtimeNanos = 0;  // since 1970-01-01 00:00:00 UTC
    std::int32_t dev = 0;
    std::uint64_t ino = 0;
    bool isDir() const;
    bool isRegular() const;
};

// nameList holds the entry names of a folder, sorted bytewise, packed in blocks that
// are filled once and never moved, so that a large folder costs little more than its
// names (their bytes, two more and four for the order).
class nameList {
public:
    std::size_t size() const { return at.size(); }
    std::string_view name(std::size_t i) const;
    // kind is the type bits (S_IFDIR, ...) that the listing reported; 0 where it did not say.
    std::uint32_t kind(std::size_t i) const;
    // add takes a name of at most 255 bytes, as a listing gives them.
    void add(std::string_view name, std::uint32_t kind);
    // sort puts the names added in order; no name may be added after it.
    void sort();

private:
    static constexpr std::size_t blockBytes = 1 << 16;
    const char* entry(std::size_t i) const { return blocks[at[i] >> 16].get() + (at[i] & 0xffff); }
    std::vector<std::unique_ptr<char[]>> blocks;   // per entry: a kind byte, the name, a NUL
    std::vector<std::size_t> ends;                 // bytes taken in each block but the last
    std::size_t used = blockBytes;                 // in the last block
    std::size_t count = 0;
    std::vector<std::uint32_t> at;   // in name order: block number << 16 | offset in the block
};

// file is an open file or directory; safe to use from one thread at a time.
class file final : public Reader, public Writer {
public:
    explicit file(int fd, std::string name);
    ~file() override;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ioResult Read(std::span<char> buf) override;        // errEOF at the end
    ioResult Write(std::span<const char> buf) override;
    ioResult readAt(std::span<char> buf, std::int64_t off);   // errEOF at the end
    // seek: whence 0 from start, 1 from current, 2 from end.
    result<std::int64_t> seek(std::int64_t off, int whence);
    result<fileInfo> stat();
    // readdir lists entries (not "." or "..") with lstat information. n <= 0: all the
    // rest, error empty. n > 0: at most n; errEOF (and no entries) once exhausted.
    result<std::vector<fileInfo>> readdir(int n);
    // readdirKinds is readdir with names and kinds only: mode holds the type bits, the
    // other fields are zero. The kinds are the listing's own, which never follows a link;
    // an entry takes an lstat only where the file system leaves its kind unknown.
    result<std::vector<fileInfo>> readdirKinds(int n);
    // names lists the entries that are left (not "." or "..") by name and kind only.
    result<nameList> names();
    // statChild is lstat of one entry of this directory, taken through the directory
    // itself: nothing above it is looked at again, and a link is reported, never
    // followed. A name that is not one component fails with errPathEscapes.
    result<fileInfo> statChild(std::string_view name);
    error sync();   // flush to stable storage (syncFile)
    // startWriteback asks the system to begin writing the dirty data of a byte range
    // out without waiting, so a later sync of a large file has less left to do; only a hint.
    void startWriteback(std::int64_t offset, std::int64_t length);
    error close();
    int fd() const { return handle; }
    const std::string& name() const { return path; }

private:
    friend class root;
    error settle();   // takes off the O_NONBLOCK that root::openStat added
    error openStream();
    result<std::vector<fileInfo>> list(int n, bool kindsOnly);
    int handle;
    std::string path;
    bool nonblocking = false;   // O_NONBLOCK set by openStat, not by the caller
    bool atStart = false;       // opened by openStat and the offset not moved since
    int statusFlags = 0;        // the caller's open flags, restored by settle
    struct dirState;
    std::unique_ptr<dirState> dir;
};

// sharedFlushes lets concurrent callers share the flushes of one key (a directory). A
// caller returns once a flush that began after its call has finished: it runs one itself
// when none is running, else waits for the running one (which may have begun before the
// caller's change) and then for, or runs, the next. A failure of any flush that covers
// the caller is its failure. Safe for concurrent use.
class sharedFlushes {
public:
    error flush(std::string_view key, const std::function<error()>& run);

private:
    struct state {
        std::uint64_t started = 0;    // generation of the last flush begun
        std::uint64_t finished = 0;   // generation of the last flush ended
        std::uint64_t failedGen = 0;  // generation of the last failed flush
        error failed;
        bool running = false;
        int users = 0;                // callers inside flush; the entry goes with the last
        std::condition_variable ended;
    };
    std::mutex mu;
    std::map<std::string, state, std::less<>> keys;   // guarded by mu
};

// folder is an open directory of a root, reached without following a link. A change
// made through it lands in that directory, and its flush reaches that directory, even
// when another process swaps the path for another folder or a link meanwhile. Copies
// share the descriptor. Concurrent flushes of one directory, known by its device and
// inode, are shared (sharedFlushes).
class folder {
public:
    folder() = default;
    explicit operator bool() const { return bool(held); }
    const std::string& path() const;
    // flush flushes the directory (syncFile) and then then, unless that is empty or the
    // same directory; the pair is one shared flush, so the callers of a rename queue once.
    error flush(const folder& then = {}) const;
    error mkdir(std::string_view name, unsigned perm) const;
    // remove takes a file, a link or an empty directory, as root::remove does.
    error remove(std::string_view name) const;

private:
    friend class root;
    friend struct renamed;
    struct handle;
    std::shared_ptr<const handle> held;
};

// placed is the last name of a path together with the open folder that holds it.
struct placed {
    folder in;
    std::string name;
};

// renamed is a rename made through the folders of both names, kept open so that the
// folders it changed are the ones flushed, and so that it can be undone through them.
struct renamed {
    placed from, to;
    // flush flushes the new name's folder first: until the old one's is flushed too, a
    // power cut leaves the entry under both names at worst, never under none.
    error flush() const { return to.in.flush(from.in); }
    // undo renames the entry back without replacing anything.
    error undo() const;
};

// commit is the outcome of a change that a rename commits: done once the rename has run,
// so that memory shows the change whatever followed it; err is the first failure, the
// flush after the rename included. It tests true when something failed, as an error does.
struct commit {
    bool done = false;
    error err;
    explicit operator bool() const { return bool(err); }
};

// openedFile is a file together with its information taken at open.
struct openedFile {
    std::unique_ptr<file> f;
    fileInfo info;
};

// resolver is how a root reaches the directory of a path's last component: kernel is
// one call confined to the root (openat2 on Linux, O_NOFOLLOW_ANY on macOS), walk one
// openat per component, never following a link. Both refuse the same paths.
enum class resolver { kernel, walk };

// root is the confined handle of one folder; safe for concurrent use (close aside).
// Paths are relative, "." names the folder itself. Every failure is a sysError whose
// kind tells not-exist, exist and permission apart; a path that would leave the folder,
// or that meets a symbolic link, fails with the permission kind. Below a regular file
// the error stays ENOTDIR (kind other).
class root {
public:
    // open takes folder (links in it followed) as the root; it must be a directory.
    // The resolver is chosen once per process: kernel where the confined call works
    // (never in the portable build), else walk.
    static result<std::unique_ptr<root>> open(const std::string& folder);
    // open with a given resolver; kernel fails with ENOSYS where openat2 is missing.
    static result<std::unique_ptr<root>> open(const std::string& folder, resolver how);
    // root owns fd, an open directory.
    root(int fd, resolver how) : dirfd(fd), mode(how), flushes(std::make_unique<sharedFlushes>()) {}
    ~root();
    root(const root&) = delete;
    root& operator=(const root&) = delete;
    resolver how() const { return mode; }
    // lstat reports a final symbolic link itself.
    result<fileInfo> lstat(std::string_view path) const;
    // stat refuses a final symbolic link with errLinkInPath instead of following it, so
    // it never leaves the root; otherwise it is lstat.
    result<fileInfo> stat(std::string_view path) const;
    // openFile takes open(2) flags (O_RDONLY, O_CREAT, O_EXCL, ...) and a permission
    // (the umask applies); O_NOFOLLOW and O_CLOEXEC are always added. With O_CREAT the
    // parent must exist.
    result<std::unique_ptr<file>> openFile(std::string_view path, int flags, unsigned perm) const;
    // openStat opens path as openFile does and takes the open file's information at once,
    // so a caller judges the very entry it opened. Opening never blocks on a named pipe
    // or a device (O_NONBLOCK, which the file takes off again before its first read or
    // write), so a caller that refuses such entries can close them unused.
    result<openedFile> openStat(std::string_view path, int flags, unsigned perm) const;
    error mkdir(std::string_view path, unsigned perm) const;
    // mkdirAll creates path and its missing parents; existing directories are fine, an
    // existing non-directory fails with ENOTDIR, a link with errLinkInPath.
    error mkdirAll(std::string_view path, unsigned perm) const;
    // remove takes a file, a link or an empty directory; a non-empty one fails with the
    // exist kind. The root itself fails with the permission kind.
    error remove(std::string_view path) const;
    // removeAll removes path and everything beneath it, unlinking links and never
    // following them; a missing path counts as removed, the root is refused.
    error removeAll(std::string_view path) const;
    // rename replaces a file, or an empty directory with a directory, in one step.
    error rename(std::string_view from, std::string_view to) const;
    // renameNoReplace fails with the exist kind if to is taken, also by a racing writer.
    error renameNoReplace(std::string_view from, std::string_view to) const;
    // renameHeld renames (replacing or not) through the opened folders of both names and
    // keeps them for the flush that makes the rename durable.
    result<renamed> renameHeld(std::string_view from, std::string_view to, bool replace) const;
    // openFolder opens the directory path ("." the root) as a folder.
    result<folder> openFolder(std::string_view path) const;
    // place opens the folder holding path's last name; the root itself is refused.
    result<placed> place(std::string_view path) const;
    // syncDir flushes the directory path and then, unless empty, the directory second, by
    // opening them as folders (folder::flush). A change that opened its folders already
    // flushes those, which another process cannot swap for others.
    error syncDir(std::string_view path, std::string_view second = {}) const;
    result<std::vector<fileInfo>> readDir(std::string_view path) const;   // sorted by name
    // readFile reads at most maxBytes + 1 bytes, so a caller sees when a file is too large.
    result<std::string> readFile(std::string_view path, std::size_t maxBytes) const;
    error close();   // idempotent; no operation may run during or after it

private:
    int dirfd;
    resolver mode;
    std::unique_ptr<sharedFlushes> flushes;
};

// statPath takes the information of a path outside any root, following links.
result<fileInfo> statPath(const std::string& path);

// syncFile flushes a file or directory descriptor to stable storage: fsync, or on
// macOS, whose fsync stops at the drive's cache, F_FULLFSYNC.
error syncFile(int fd, std::string_view name);
// startWriteback begins writing the dirty data of a byte range of a descriptor without
// waiting (nothing where the system offers no such hint).
void startWriteback(int fd, std::int64_t offset, std::int64_t length);

}  // namespace tolvo::rootfs
