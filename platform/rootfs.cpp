#include "platform/rootfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/linuxcalls.h"
#ifdef TOLVO_LINUX_CALLS
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tolvo::rootfs {

// The operating-system calls that differ between platforms, each in one place.
namespace {

#if defined(O_PATH) && defined(TOLVO_LINUX_CALLS)
// A path-only descriptor needs no read permission on a directory that is only walked.
constexpr int walkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int rootFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int walkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int rootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// openBeneath opens path below dirfd in one call that the kernel keeps inside dirfd,
// refusing every link; -1 with errno set, ENOSYS where it is missing. The path has
// passed splitPath: relative, no "." or ".." component, no NUL.
int openBeneath(int dirfd, const char* path, int flags = rootFlags, unsigned perm = 0) {
#if defined(TOLVO_LINUX_CALLS) && defined(SYS_openat2)
    open_how how{};
    how.flags = std::uint64_t(flags);
    // The kernel refuses a mode unless the call may create.
    if (flags & (O_CREAT | O_TMPFILE)) how.mode = perm;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN reports a racing rename during the walk; a few retries settle it.
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return int(fd);
        if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
        return -1;
    }
#elif defined(__APPLE__) && defined(O_NOFOLLOW_ANY)
    // A link at any component fails with ELOOP; with ".." and absolute paths refused
    // before the call, nothing else can lead out of dirfd.
    for (int attempt = 0;; ++attempt) {
        int fd = ::openat(dirfd, path, flags | O_NOFOLLOW_ANY, perm);
        if (fd >= 0) return fd;
        if (errno == EINTR && attempt < 16) continue;
        return -1;
    }
#else
    (void)dirfd, (void)path, (void)flags, (void)perm;
    errno = ENOSYS;
    return -1;
#endif
}

#ifndef TOLVO_LINUX_CALLS
// renameByClaim renames without replacing where the system has no call for it: to is
// claimed with a call that fails when the name is taken (a hard link to a file, an
// empty directory for a directory), and then from moves onto the claim. A crash
// between the steps leaves the file under both names or an empty directory behind,
// never no file at all; a racing writer either meets the claim or finds its name
// taken. Volumes without hard links claim with an empty file instead.
int renameByClaim(int fromDir, const char* from, int toDir, const char* to) {
    struct stat st;
    if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(fromDir, from, toDir, to, 0) == 0) {
            if (::unlinkat(fromDir, from, 0) == 0) return 0;
            int e = errno;
            ::unlinkat(toDir, to, 0);
            errno = e;
            return -1;
        }
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return -1;
        int fd = ::openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        bool known = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!known) return -1;
    } else if (::mkdirat(toDir, to, 0700) != 0) {
        return -1;
    }
    if (::renameat(fromDir, from, toDir, to) == 0) return 0;
    int e = errno;
    if (e == ENOTEMPTY) e = EEXIST;   // a racer has filled the claimed directory
    // The claim goes, unless a racer has put its own file there meanwhile.
    if (S_ISDIR(st.st_mode)) {
        ::unlinkat(toDir, to, AT_REMOVEDIR);
    } else {
        struct stat now;
        if (::fstatat(toDir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            ::unlinkat(toDir, to, 0);
    }
    errno = e;
    return -1;
}
#endif

// renameExclusive renames without replacing; EEXIST when to is taken.
int renameExclusive(int fromDir, const char* from, int toDir, const char* to) {
#if defined(__APPLE__)
    // Volumes without the capability (VOL_CAP_INT_RENAME_EXCL) refuse the flag.
    if (::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL) == 0) return 0;
    if (errno != ENOTSUP) return -1;
    return renameByClaim(fromDir, from, toDir, to);
#elif defined(TOLVO_LINUX_CALLS)
    return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
#else
    return renameByClaim(fromDir, from, toDir, to);
#endif
}

std::int64_t mtimeOf(const struct stat& st) {
#ifdef __APPLE__
    const auto& t = st.st_mtimespec;
#else
    const auto& t = st.st_mtim;
#endif
    return std::int64_t(t.tv_sec) * 1000000000 + std::int64_t(t.tv_nsec);
}

}  // namespace

error syncFile(int fd, std::string_view name) {
#ifdef __APPLE__
    // fsync stops at the drive's cache there; F_FULLFSYNC reaches the medium.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    if (errno != ENOTSUP && errno != EINVAL) return sysError("sync", name, errno);
#endif
    for (int attempt = 0;; ++attempt) {
        if (::fsync(fd) == 0) return {};
        if (errno == EINTR && attempt < 16) continue;
        return sysError("sync", name, errno);
    }
}

void startWriteback(int fd, std::int64_t offset, std::int64_t length) {
#ifdef TOLVO_LINUX_CALLS
    // Only the range just written: asking for the whole file walks every page of it
    // again, and the pages written before are under way already.
    ::sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);   // errors surface at the sync
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

namespace {

fileInfo infoOf(const struct stat& st, std::string name) {
    fileInfo fi;
    fi.name = std::move(name);
    fi.size = std::int64_t(st.st_size);
    fi.mode = std::uint32_t(st.st_mode);
    fi.mtimeNanos = mtimeOf(st);
    fi.dev = std::int32_t(std::uint32_t(st.st_dev));
    fi.ino = std::uint64_t(st.st_ino);
    return fi;
}

// kindOf gives the type bits that a listing reports for an entry; 0 where it does not say.
std::uint32_t kindOf(const dirent& ent) {
#if defined(_DIRENT_HAVE_D_TYPE) || defined(__APPLE__)
    switch (ent.d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
    }
#else
    (void)ent;
    return 0;
#endif
}

fileInfo kindInfo(std::string_view name, std::uint32_t kind) {
    fileInfo fi;
    fi.name = name;
    fi.mode = kind;
    return fi;
}

std::string_view lastOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string opText(std::string_view op, std::string_view path) {
    std::string s(op);
    s += ' ';
    s.append(path);
    return s;
}

// pathError keeps the kernel's refusals of links and of leaving the root apart from
// ordinary failures, so callers see them as the permission kind.
error pathError(std::string_view op, std::string_view path, int errnum) {
    if (errnum == ELOOP) return wrapError(opText(op, path), errLinkInPath);
    if (errnum == EXDEV) return wrapError(opText(op, path), errPathEscapes);
    return sysError(op, path, errnum);
}

// splitPath returns the components of path, none for ".".
result<std::vector<std::string>> splitPath(std::string_view op, std::string_view path) {
    std::vector<std::string> parts;
    if (path == ".") return {std::move(parts), {}};
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return {{}, wrapError(opText(op, path), errPathEscapes)};
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            return {{}, wrapError(opText(op, path), errPathEscapes)};
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {std::move(parts), {}};
}

// heldDir is a directory descriptor that is either borrowed (the root's) or owned.
class heldDir {
public:
    heldDir() = default;
    heldDir(int descriptor, bool owned) : fd(descriptor), own(owned) {}
    heldDir(heldDir&& o) noexcept : fd(std::exchange(o.fd, -1)), own(std::exchange(o.own, false)) {}
    heldDir& operator=(heldDir&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
            own = std::exchange(o.own, false);
        }
        return *this;
    }
    heldDir(const heldDir&) = delete;
    heldDir& operator=(const heldDir&) = delete;
    ~heldDir() { reset(); }
    int get() const { return fd; }

private:
    void reset() {
        int saved = errno;   // callers read errno after the guard goes
        if (own && fd >= 0) ::close(fd);
        errno = saved;
        fd = -1;
        own = false;
    }
    int fd = -1;
    bool own = false;
};

// isLinkAt tells a link from a real non-directory after an O_NOFOLLOW|O_DIRECTORY open
// answered ENOTDIR, which Linux does for both.
bool isLinkAt(int dir, const char* name) {
    int saved = errno;
    struct stat st;
    bool link = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    errno = saved;
    return link;
}

// openDirAt opens one directory below dir without following a link: -1 with errno,
// ELOOP for a link.
int openDirAt(int dir, const char* name) {
    for (int attempt = 0;; ++attempt) {
        int fd = ::openat(dir, name, walkFlags);
        if (fd >= 0) return fd;
        if (errno == EINTR && attempt < 16) continue;
        if (errno == ENOTDIR && isLinkAt(dir, name)) errno = ELOOP;
        return -1;
    }
}

// resolveDir opens the directory named by parts (not empty) below dirfd: -1 with errno.
int resolveDir(int dirfd, resolver how, const std::vector<std::string>& parts) {
    if (how == resolver::kernel) {
        std::string joined;
        for (const auto& p : parts) {
            if (!joined.empty()) joined += '/';
            joined += p;
        }
        return openBeneath(dirfd, joined.c_str());
    }
    heldDir cur(dirfd, false);
    for (const auto& p : parts) {
        int next = openDirAt(cur.get(), p.c_str());
        if (next < 0) return -1;
        cur = heldDir(next, true);
    }
    return ::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0);
}

// confinedPath is a path whose parent directory is open inside the root; parent is
// empty (-1) for the root itself.
struct confinedPath {
    heldDir parent;
    std::string last;
    bool isRoot() const { return parent.get() < 0; }
};

// resolveParent refuses bad shapes, then opens the directory holding the last component.
result<confinedPath> resolveParent(int dirfd, resolver how, std::string_view op, std::string_view path) {
    auto [parts, err] = splitPath(op, path);
    if (err) return {{}, err};
    confinedPath cp;
    if (parts.empty()) return {std::move(cp), {}};
    cp.last = std::move(parts.back());
    parts.pop_back();
    if (parts.empty()) {
        cp.parent = heldDir(dirfd, false);
        return {std::move(cp), {}};
    }
    int fd = resolveDir(dirfd, how, parts);
    if (fd < 0) return {{}, pathError(op, path, errno)};
    cp.parent = heldDir(fd, true);
    return {std::move(cp), {}};
}

bool kernelWorks() {
    int probe = ::open("/", rootFlags);
    if (probe < 0) return false;
    int fd = openBeneath(probe, ".");
    ::close(probe);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

resolver processResolver() {
    static const resolver chosen = kernelWorks() ? resolver::kernel : resolver::walk;
    return chosen;
}

// refuseRoot answers operations that would remove, replace or move the root itself.
error refuseRoot(std::string_view op) { return wrapError(opText(op, "."), errPermission); }

result<fileInfo> statAt(int dirfd, resolver how, std::string_view op, std::string_view path) {
    auto [cp, err] = resolveParent(dirfd, how, op, path);
    if (err) return {{}, err};
    struct stat st;
    if (cp.isRoot()) {
        if (::fstat(dirfd, &st) != 0) return {{}, sysError(op, path, errno)};
        return {infoOf(st, "."), {}};
    }
    if (::fstatat(cp.parent.get(), cp.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, sysError(op, path, errno)};
    return {infoOf(st, cp.last), {}};
}

// removeAt removes a file, a link or an empty directory name below dir.
error removeAt(int dir, const std::string& name, std::string_view path) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
    int e = errno;
    // Linux answers EISDIR for a directory, other systems EPERM.
    if (e == EISDIR || e == EPERM) {
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return {};
        if (errno != ENOTDIR) e = errno;
    }
    return sysError("remove", path, e);
}

std::string joinName(std::string_view dir, std::string_view name) {
    if (dir.empty() || dir == ".") return std::string(name);
    return std::string(dir) + "/" + std::string(name);
}

// removeTree removes name below dir with everything beneath it. Each directory is
// opened without following links and emptied through its own descriptor, so a link
// met anywhere is unlinked, never entered. The walk keeps its own stack: a tree
// deeper than a request's stack must fail cleanly or succeed, not crash.
error removeTree(int dir, const std::string& name, const std::string& path) {
    struct level {
        level(int p, std::string n) : parent(p), name(std::move(n)) {}
        int parent;                       // borrowed: the directory holding name
        std::string name;
        int round = 0;
        int lastErr = 0;
        DIR* stream = nullptr;            // open while its entries are removed
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<level> stack;
    stack.emplace_back(dir, name);
    auto where = [&] {
        std::string p = path;
        for (std::size_t i = 1; i < stack.size(); ++i) p += "/" + stack[i].name;
        return p;
    };
    error failed;
    while (!stack.empty() && !failed) {
        auto& top = stack.back();
        if (top.stream) {
            if (top.next < top.names.size()) {
                int parent = ::dirfd(top.stream);
                std::string child = std::move(top.names[top.next++]);
                stack.emplace_back(parent, std::move(child));
                continue;
            }
            ::closedir(top.stream);
            top.stream = nullptr;
            top.names.clear();
            if (::unlinkat(top.parent, top.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                stack.pop_back();
                continue;
            }
            top.lastErr = errno;
            if (top.lastErr != ENOTEMPTY && top.lastErr != EEXIST && top.lastErr != ENOTDIR)
                failed = sysError("remove", where(), top.lastErr);
            continue;
        }
        // Entries created while a directory is being emptied make rmdir fail; a few rounds
        // catch up with a writer that is not racing on purpose.
        if (top.round++ == 8) {
            failed = sysError("remove", where(), top.lastErr ? top.lastErr : EBUSY);
            break;
        }
        if (::unlinkat(top.parent, top.name.c_str(), 0) == 0 || errno == ENOENT) {
            stack.pop_back();
            continue;
        }
        int unlinkErr = errno;
        if (unlinkErr != EISDIR && unlinkErr != EPERM) {
            failed = sysError("remove", where(), unlinkErr);
            break;
        }
        int fd = ::openat(top.parent, top.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                stack.pop_back();
                continue;
            }
            bool notDir = errno == ENOTDIR || errno == ELOOP;
            if (notDir && unlinkErr == EPERM) failed = sysError("remove", where(), unlinkErr);
            else if (!notDir) failed = sysError("open", where(), errno);
            continue;   // a directory replaced meanwhile by a file or link: unlink that
        }
        DIR* stream = ::fdopendir(fd);
        if (!stream) {
            int e = errno;
            ::close(fd);
            failed = sysError("open", where(), e);
            break;
        }
        top.names.clear();
        top.next = 0;
        for (;;) {
            errno = 0;
            dirent* ent = ::readdir(stream);
            if (!ent) break;
            std::string_view n(ent->d_name);
            if (n != "." && n != "..") top.names.emplace_back(n);
        }
        if (errno != 0) {
            int e = errno;
            ::closedir(stream);
            failed = sysError("readdirent", where(), e);
            break;
        }
        top.stream = stream;
    }
    for (auto& l : stack)
        if (l.stream) ::closedir(l.stream);
    return failed;
}

}  // namespace

bool fileInfo::isDir() const { return S_ISDIR(mode); }
bool fileInfo::isRegular() const { return S_ISREG(mode); }

result<std::unique_ptr<root>> root::open(const std::string& folder) { return open(folder, processResolver()); }

result<std::unique_ptr<root>> root::open(const std::string& folder, resolver how) {
    if (how == resolver::kernel && processResolver() != resolver::kernel)
        return {{}, sysError("open", folder, ENOSYS)};
    if (folder.empty()) return {{}, sysError("open", folder, ENOENT)};
    if (folder.find('\0') != std::string::npos) return {{}, sysError("open", folder, EINVAL)};
    int fd = ::open(folder.c_str(), rootFlags);
    if (fd < 0) return {{}, sysError("open", folder, errno)};
    return {std::make_unique<root>(fd, how), {}};
}

root::~root() { close(); }

error root::close() {
    if (dirfd < 0) return {};
    int fd = std::exchange(dirfd, -1);
    if (::close(fd) != 0) return sysError("close", ".", errno);
    return {};
}

result<fileInfo> root::lstat(std::string_view path) const { return statAt(dirfd, mode, "lstat", path); }

result<fileInfo> root::stat(std::string_view path) const {
    auto r = statAt(dirfd, mode, "stat", path);
    if (!r.err && S_ISLNK(r.value.mode)) return {{}, wrapError(opText("stat", path), errLinkInPath)};
    return r;
}

namespace {

// finishOpen wraps a descriptor that open just returned.
result<std::unique_ptr<file>> finishOpen(int fd, std::string_view path, [[maybe_unused]] int flags) {
    auto f = std::make_unique<file>(fd, std::string(path));
#ifdef O_PATH
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    if (flags & O_PATH) {
        auto [fi, serr] = f->stat();
        if (serr) return {{}, serr};
        if (S_ISLNK(fi.mode)) return {{}, wrapError(opText("open", path), errLinkInPath)};
    }
#endif
    return {std::move(f), {}};
}

}  // namespace

result<std::unique_ptr<file>> root::openFile(std::string_view path, int flags, unsigned perm) const {
    int fd = -1;
    if (mode == resolver::kernel && path.find('/') != std::string_view::npos) {
        // One confined call instead of opening the parent first; a listing opens every entry.
        if (auto err = splitPath("open", path).err) return {{}, err};
        fd = openBeneath(dirfd, std::string(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd < 0) {
            int e = errno;
            // As with openat, a final link under O_DIRECTORY reads as "not a directory".
            if (e == ENOTDIR && (flags & O_DIRECTORY)) {
                auto st = statAt(dirfd, mode, "open", path);
                if (!st.err && S_ISLNK(st.value.mode)) e = ELOOP;
            }
            return {{}, pathError("open", path, e)};
        }
        return finishOpen(fd, path, flags);
    }
    auto [cp, err] = resolveParent(dirfd, mode, "open", path);
    if (err) return {{}, err};
    int dir = cp.isRoot() ? dirfd : cp.parent.get();
    const char* name = cp.isRoot() ? "." : cp.last.c_str();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd >= 0 || errno != EINTR) break;
    }
    if (fd < 0) {
        if (errno == ENOTDIR && (flags & O_DIRECTORY) && isLinkAt(dir, name)) errno = ELOOP;
        return {{}, pathError("open", path, errno)};
    }
    return finishOpen(fd, path, flags);
}

result<openedFile> root::openStat(std::string_view path, int flags, unsigned perm) const {
    bool added = (flags & O_NONBLOCK) == 0;
    auto [f, err] = openFile(path, flags | O_NONBLOCK, perm);
    if (err) return {{}, err};
    auto [info, serr] = f->stat();
    if (serr) return {{}, serr};
    f->nonblocking = added;
    f->statusFlags = flags;
    return {{std::move(f), std::move(info)}, {}};
}

error root::mkdir(std::string_view path, unsigned perm) const {
    auto [cp, err] = resolveParent(dirfd, mode, "mkdir", path);
    if (err) return err;
    if (cp.isRoot()) return sysError("mkdir", path, EEXIST);
    if (::mkdirat(cp.parent.get(), cp.last.c_str(), perm) != 0) return sysError("mkdir", path, errno);
    return {};
}

error root::mkdirAll(std::string_view path, unsigned perm) const {
    auto [parts, err] = splitPath("mkdir", path);
    if (err) return err;
    // One component at a time, each opened without following links, so a directory
    // swapped for a link mid-way stops the walk instead of redirecting it.
    heldDir cur(dirfd, false);
    std::string prefix;
    for (const auto& p : parts) {
        if (!prefix.empty()) prefix += '/';
        prefix += p;
        int next = openDirAt(cur.get(), p.c_str());
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(cur.get(), p.c_str(), perm) != 0 && errno != EEXIST) return sysError("mkdir", prefix, errno);
            next = openDirAt(cur.get(), p.c_str());
        }
        if (next < 0) return pathError("mkdir", prefix, errno);
        cur = heldDir(next, true);
    }
    return {};
}

error root::remove(std::string_view path) const {
    auto [cp, err] = resolveParent(dirfd, mode, "remove", path);
    if (err) return err;
    if (cp.isRoot()) return refuseRoot("remove");
    return removeAt(cp.parent.get(), cp.last, path);
}

error root::removeAll(std::string_view path) const {
    auto [cp, err] = resolveParent(dirfd, mode, "remove", path);
    if (err.kind() == errKind::notExist) return {};
    if (err) return err;
    if (cp.isRoot()) return refuseRoot("remove");
    return removeTree(cp.parent.get(), cp.last, std::string(path));
}

namespace {

error renameIn(int dirfd, resolver how, std::string_view from, std::string_view to, bool replace) {
    std::string both = std::string(from) + " " + std::string(to);
    auto [src, err] = resolveParent(dirfd, how, "rename", from);
    if (err) return err;
    auto [dst, derr] = resolveParent(dirfd, how, "rename", to);
    if (derr) return derr;
    if (src.isRoot() || dst.isRoot()) return refuseRoot("rename");
    int r = replace ? ::renameat(src.parent.get(), src.last.c_str(), dst.parent.get(), dst.last.c_str())
                    : renameExclusive(src.parent.get(), src.last.c_str(), dst.parent.get(), dst.last.c_str());
    if (r != 0) return sysError("rename", both, errno);
    return {};
}

}  // namespace

error root::rename(std::string_view from, std::string_view to) const { return renameIn(dirfd, mode, from, to, true); }

error root::renameNoReplace(std::string_view from, std::string_view to) const {
    return renameIn(dirfd, mode, from, to, false);
}

struct folder::handle {
    int fd = -1;
    std::string path;
    std::string key;                  // device and inode: the directory, whatever its path
    sharedFlushes* flushes = nullptr;   // the root's
    ~handle() {
        if (fd >= 0) ::close(fd);
    }
};

const std::string& folder::path() const {
    static const std::string none;
    return held ? held->path : none;
}

error folder::flush(const folder& then) const {
    if (!held) return sysError("sync", "", EBADF);
    bool pair = then.held && then.held->key != held->key;
    std::string key = held->key;
    if (pair) key.append(1, '\0').append(then.held->key);
    return held->flushes->flush(key, [&]() -> error {
        auto err = syncFile(held->fd, held->path);
        if (!pair) return err;
        auto serr = syncFile(then.held->fd, then.held->path);
        return err ? err : serr;
    });
}

error folder::mkdir(std::string_view name, unsigned perm) const {
    if (!held) return sysError("mkdir", name, EBADF);
    if (::mkdirat(held->fd, std::string(name).c_str(), perm) != 0)
        return sysError("mkdir", joinName(held->path, name), errno);
    return {};
}

error folder::remove(std::string_view name) const {
    if (!held) return sysError("remove", name, EBADF);
    return removeAt(held->fd, std::string(name), joinName(held->path, name));
}

result<folder> root::openFolder(std::string_view path) const {
    // A path-only descriptor cannot be flushed, so the directory is opened for reading;
    // "." through the root's handle is the root itself, whatever its path names now.
    auto [f, err] = openFile(path, O_RDONLY | O_DIRECTORY, 0);
    if (err) return {{}, err};
    struct stat st;
    if (::fstat(f->fd(), &st) != 0) return {{}, sysError("stat", path, errno)};
    auto h = std::make_shared<folder::handle>();
    h->fd = std::exchange(f->handle, -1);
    h->path = std::string(path);
    h->key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    h->flushes = flushes.get();
    folder out;
    out.held = std::move(h);
    return {std::move(out), {}};
}

result<placed> root::place(std::string_view path) const {
    if (auto err = splitPath("open", path).err) return {{}, err};
    if (path == ".") return {{}, refuseRoot("open")};
    auto slash = path.rfind('/');
    auto [in, err] = openFolder(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash));
    if (err) return {{}, err};
    return {{std::move(in), std::string(lastOf(path))}, {}};
}

result<renamed> root::renameHeld(std::string_view from, std::string_view to, bool replace) const {
    auto [src, err] = place(from);
    if (err) return {{}, wrapError(opText("rename", from), err)};
    auto [dst, derr] = place(to);
    if (derr) return {{}, wrapError(opText("rename", to), derr)};
    int a = src.in.held->fd, b = dst.in.held->fd;
    int r = replace ? ::renameat(a, src.name.c_str(), b, dst.name.c_str())
                    : renameExclusive(a, src.name.c_str(), b, dst.name.c_str());
    if (r != 0) return {{}, sysError("rename", std::string(from) + " " + std::string(to), errno)};
    return {{std::move(src), std::move(dst)}, {}};
}

error renamed::undo() const {
    if (!from.in || !to.in) return sysError("rename", "", EBADF);
    if (renameExclusive(to.in.held->fd, to.name.c_str(), from.in.held->fd, from.name.c_str()) != 0)
        return sysError("rename", joinName(to.in.path(), to.name) + " " + joinName(from.in.path(), from.name), errno);
    return {};
}

error sharedFlushes::flush(std::string_view key, const std::function<error()>& run) {
    std::unique_lock lock(mu);
    auto it = keys.find(key);
    if (it == keys.end()) it = keys.try_emplace(std::string(key)).first;
    auto& s = it->second;
    s.users++;
    // A running flush may have read the directory before the caller's change reached it;
    // only one begun from now on is sure to include the change.
    auto need = s.started + 1;
    while (s.finished < need) {
        if (s.running) {
            s.ended.wait(lock);
            continue;
        }
        auto gen = ++s.started;
        s.running = true;
        lock.unlock();
        auto err = run();
        lock.lock();
        s.running = false;
        s.finished = gen;
        if (err) {
            s.failed = err;
            s.failedGen = gen;
        }
        s.ended.notify_all();
    }
    error out = s.failedGen >= need ? s.failed : error();
    if (--s.users == 0) keys.erase(it);
    return out;
}

error root::syncDir(std::string_view path, std::string_view second) const {
    auto [dir, err] = openFolder(path);
    if (err) return err;
    folder other;
    if (!second.empty()) {
        auto opened = openFolder(second);
        // The first is flushed regardless, and the first failure is the answer.
        if (opened.err) {
            auto ferr = dir.flush();
            return ferr ? ferr : opened.err;
        }
        other = std::move(opened.value);
    }
    return dir.flush(other);
}

result<std::vector<fileInfo>> root::readDir(std::string_view path) const {
    auto [f, err] = openFile(path, O_RDONLY | O_DIRECTORY, 0);
    if (err) return {{}, err};
    auto [entries, rerr] = f->readdir(0);
    if (rerr) return {{}, rerr};
    if (auto cerr = f->close()) return {{}, cerr};
    std::sort(entries.begin(), entries.end(), [](const fileInfo& a, const fileInfo& b) { return a.name < b.name; });
    return {std::move(entries), {}};
}

result<std::string> root::readFile(std::string_view path, std::size_t maxBytes) const {
    auto [f, err] = openFile(path, O_RDONLY, 0);
    if (err) return {{}, err};
    std::size_t limit = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
    std::string out;
    constexpr std::size_t chunk = 64 * 1024;
    while (out.size() < limit) {
        auto have = out.size();
        out.resize(have + std::min(chunk, limit - have));
        auto r = f->Read(std::span<char>(out.data() + have, out.size() - have));
        out.resize(have + r.n);
        if (r.err.is(errEOF)) break;
        if (r.err) return {{}, r.err};
    }
    if (auto cerr = f->close()) return {{}, cerr};
    return {std::move(out), {}};
}

std::string_view nameList::name(std::size_t i) const { return entry(i) + 1; }

std::uint32_t nameList::kind(std::size_t i) const { return std::uint32_t(std::uint8_t(entry(i)[0])) << 12; }

void nameList::add(std::string_view name, std::uint32_t kind) {
    if (used + name.size() + 2 > blockBytes) {
        if (!blocks.empty()) ends.push_back(used);
        blocks.push_back(std::make_unique<char[]>(blockBytes));
        used = 0;
    }
    char* e = blocks.back().get() + used;
    e[0] = char((kind & S_IFMT) >> 12);
    name.copy(e + 1, name.size());
    e[name.size() + 1] = 0;
    used += name.size() + 2;
    count++;
}

void nameList::sort() {
    // The order is made once the count is known, so it never grows by copying.
    at.reserve(count);
    for (std::size_t b = 0; b < blocks.size(); b++) {
        std::size_t end = b < ends.size() ? ends[b] : used;
        for (std::size_t off = 0; off < end;) {
            at.push_back(std::uint32_t(b << 16 | off));
            off += std::strlen(blocks[b].get() + off + 1) + 2;
        }
    }
    // Bytewise, as std::string compares: no name holds a NUL, so each ends where its NUL is.
    std::sort(at.begin(), at.end(), [this](std::uint32_t x, std::uint32_t y) {
        return std::strcmp(blocks[x >> 16].get() + (x & 0xffff) + 1, blocks[y >> 16].get() + (y & 0xffff) + 1) < 0;
    });
}

struct file::dirState {
    DIR* stream = nullptr;
    ~dirState() {
        if (stream) ::closedir(stream);
    }
};

file::file(int fd, std::string name) : handle(fd), path(std::move(name)) {}

file::~file() { close(); }

error file::settle() {
    if (!nonblocking) return {};
    // F_SETFL changes only the status flags (append, non-blocking and the like) and
    // ignores the rest, so the flags of the open need no F_GETFL to read them back.
    if (::fcntl(handle, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) return sysError("fcntl", path, errno);
    nonblocking = false;
    return {};
}

ioResult file::Read(std::span<char> buf) {
    if (buf.empty()) return {};
    if (auto err = settle()) return {0, err};
    auto want = std::min<std::size_t>(buf.size(), 1 << 30);
    for (int attempt = 0;; ++attempt) {
        auto n = ::read(handle, buf.data(), want);
        if (n > 0) return {std::size_t(n), {}};
        if (n == 0) return {0, errEOF};
        if (errno == EINTR && attempt < 16) continue;
        return {0, sysError("read", path, errno)};
    }
}

ioResult file::Write(std::span<const char> buf) {
    if (auto err = settle()) return {0, err};
    std::size_t done = 0;
    int interrupted = 0;
    while (done < buf.size()) {
        auto want = std::min<std::size_t>(buf.size() - done, 1 << 30);
        auto n = ::write(handle, buf.data() + done, want);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR && ++interrupted < 16) continue;
        return {done, n == 0 ? newError(opText("write", path) + ": short write") : sysError("write", path, errno)};
    }
    return {done, {}};
}

ioResult file::readAt(std::span<char> buf, std::int64_t off) {
    if (auto err = settle()) return {0, err};
    std::size_t done = 0;
    int interrupted = 0;
    // Fills buf unless the file ends first, so a short count always comes with errEOF.
    while (done < buf.size()) {
        auto want = std::min<std::size_t>(buf.size() - done, 1 << 30);
        auto n = ::pread(handle, buf.data() + done, want, off + std::int64_t(done));
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n == 0) return {done, errEOF};
        if (errno == EINTR && ++interrupted < 16) continue;
        return {done, sysError("read", path, errno)};
    }
    return {done, {}};
}

result<std::int64_t> file::seek(std::int64_t off, int whence) {
    int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (how < 0) return {{}, sysError("seek", path, EINVAL)};
    auto pos = ::lseek(handle, off, how);
    if (pos < 0) return {{}, sysError("seek", path, errno)};
    return {std::int64_t(pos), {}};
}

result<fileInfo> file::stat() {
    struct stat st;
    if (::fstat(handle, &st) != 0) return {{}, sysError("stat", path, errno)};
    return {infoOf(st, path == "." ? std::string(".") : std::string(lastOf(path))), {}};
}

result<std::vector<fileInfo>> file::readdir(int n) { return list(n, false); }

result<std::vector<fileInfo>> file::readdirKinds(int n) { return list(n, true); }

error file::openStream() {
    if (dir) return {};
    // The stream gets its own descriptor: closedir closes it, and handle stays ours.
    int fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return sysError("readdirent", path, errno);
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        int e = errno;
        ::close(fd);
        return sysError("readdirent", path, e);
    }
    dir = std::make_unique<dirState>();
    dir->stream = stream;
    return {};
}

result<nameList> file::names() {
    if (auto err = openStream()) return {{}, err};
    nameList out;
    for (;;) {
        errno = 0;
        dirent* ent = ::readdir(dir->stream);
        if (!ent) {
            if (errno != 0) return {{}, sysError("readdirent", path, errno)};
            break;
        }
        std::string_view name(ent->d_name);
        if (name != "." && name != "..") out.add(name, kindOf(*ent));
    }
    out.sort();
    return {std::move(out), {}};
}

result<fileInfo> file::statChild(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return {{}, wrapError(opText("lstat", path + "/" + std::string(name)), errPathEscapes)};
    // Names from a listing are short; the copy gives the call its terminating NUL.
    char buf[256];
    std::string longName;
    const char* cname = buf;
    if (name.size() < sizeof buf) {
        name.copy(buf, name.size());
        buf[name.size()] = 0;
    } else {
        longName = name;
        cname = longName.c_str();
    }
    struct stat st;
    if (::fstatat(handle, cname, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, sysError("lstat", path + "/" + std::string(name), errno)};
    return {infoOf(st, std::string(name)), {}};
}

result<std::vector<fileInfo>> file::list(int n, bool kindsOnly) {
    if (auto err = openStream()) return {{}, err};
    std::vector<fileInfo> out;
    while (n <= 0 || out.size() < std::size_t(n)) {
        errno = 0;
        dirent* ent = ::readdir(dir->stream);
        if (!ent) {
            if (errno != 0) return {std::move(out), sysError("readdirent", path, errno)};
            if (n > 0 && out.empty()) return {{}, errEOF};
            break;
        }
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        if (auto kind = kindsOnly ? kindOf(*ent) : 0) {
            out.push_back(kindInfo(name, kind));
            continue;
        }
        struct stat st;
        if (::fstatat(::dirfd(dir->stream), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;   // removed since it was listed
            return {std::move(out), sysError("lstat", path + "/" + std::string(name), errno)};
        }
        out.push_back(kindsOnly ? kindInfo(name, std::uint32_t(st.st_mode & S_IFMT)) : infoOf(st, std::string(name)));
    }
    return {std::move(out), {}};
}

error file::sync() { return syncFile(handle, path); }

void file::startWriteback(std::int64_t offset, std::int64_t length) {
    tolvo::rootfs::startWriteback(handle, offset, length);
}

error file::close() {
    if (handle < 0) return {};
    dir.reset();
    int fd = std::exchange(handle, -1);
    if (::close(fd) != 0) return sysError("close", path, errno);
    return {};
}

result<fileInfo> statPath(const std::string& path) {
    if (path.empty()) return {{}, sysError("stat", path, ENOENT)};
    if (path.find('\0') != std::string::npos) return {{}, sysError("stat", path, EINVAL)};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{}, sysError("stat", path, errno)};
    auto name = lastOf(path);
    return {infoOf(st, name.empty() ? path : std::string(name)), {}};
}

}  // namespace tolvo::rootfs
