#pragma once
// A directory handle that confines every operation to the folder it opened:
// no "..", no absolute path and no symbolic link anywhere in a path.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace tolvo::rootfs {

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
    ioResult writeAt(std::span<const char> buf, std::int64_t off);
    // seek: whence 0 from start, 1 from current, 2 from end.
    result<std::int64_t> seek(std::int64_t off, int whence);
    result<fileInfo> stat();
    // readdir lists entries (not "." or "..") with lstat information. n <= 0: all the
    // rest, error empty. n > 0: at most n; errEOF (and no entries) once exhausted.
    result<std::vector<fileInfo>> readdir(int n);
    error sync();   // flush to stable storage (syncFile)
    error close();
    int fd() const { return handle; }
    const std::string& name() const { return path; }

private:
    int handle;
    std::string path;
    struct dirState;
    std::unique_ptr<dirState> dir;
};

// root is the confined handle of one folder; safe for concurrent use. Paths are
// relative, "." names the folder itself. Every failure is a sysError whose kind tells
// not-exist, exist and permission apart; a path that would leave the folder fails
// with the permission kind.
class root {
public:
    static result<std::unique_ptr<root>> open(const std::string& folder);
    ~root();
    result<fileInfo> lstat(std::string_view path) const;
    result<fileInfo> stat(std::string_view path) const;
    // openFile takes open(2) flags (O_RDONLY, O_CREAT, O_EXCL, ...) and a permission.
    result<std::unique_ptr<file>> openFile(std::string_view path, int flags, unsigned perm) const;
    error mkdir(std::string_view path, unsigned perm) const;
    error mkdirAll(std::string_view path, unsigned perm) const;
    error remove(std::string_view path) const;       // a file or an empty directory
    error removeAll(std::string_view path) const;    // a missing path counts as removed
    error rename(std::string_view from, std::string_view to) const;   // replaces
    error renameNoReplace(std::string_view from, std::string_view to) const;   // exist kind if taken
    result<std::vector<fileInfo>> readDir(std::string_view path) const;   // sorted by name
    // readFile reads at most maxBytes + 1 bytes, so a caller sees when a file is too large.
    result<std::string> readFile(std::string_view path, std::size_t maxBytes) const;
    error close();

private:
    explicit root(int fd) : dirfd(fd) {}
    int dirfd;
};

// statPath takes the information of a path outside any root, following links.
result<fileInfo> statPath(const std::string& path);

// syncFile flushes a file descriptor to stable storage (fsync here; a full flush on
// systems whose fsync stops at the drive cache).
error syncFile(int fd, std::string_view name);

}  // namespace tolvo::rootfs
