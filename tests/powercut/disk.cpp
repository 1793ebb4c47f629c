#include "disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

namespace tolvo::powercut {
namespace {

constexpr std::uint64_t rootID = 1;   // the backing folder itself, numbered first
constexpr std::size_t collectAboveBytes = 64 << 20;

// rel turns a mount path into one relative to the backing folder.
const char* rel(const char* path) { return path[0] == '/' && path[1] != '\0' ? path + 1 : "."; }

bool readAll(int fd, std::string& out) {
    out.clear();
    char buf[1 << 16];
    for (off_t at = 0;;) {
        auto n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, std::size_t(n));
        at += n;
    }
}

bool writeAll(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    return ::close(fd) == 0 && done == data.size();
}

// entries lists a directory through a description of its own, so the caller's offset stays.
std::vector<std::string> entries(int dirfd) {
    std::vector<std::string> out;
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) ::close(fd);
        return out;
    }
    while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
    }
    ::closedir(d);
    return out;
}

// readable opens write-only files for reading too, so that a flush can read what it keeps.
int readable(int flags) { return (flags & O_ACCMODE) == O_WRONLY ? (flags & ~O_ACCMODE) | O_RDWR : flags; }

bool tracked(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode); }

}  // namespace

disk::disk(std::string backingPath) : backing(std::move(backingPath)) {
    root = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    if (root < 0 || ::fstat(root, &st) != 0) throw std::runtime_error("cannot open the backing folder " + backing);
    std::lock_guard lock(mu);
    scan(root, fresh(st.st_ino, kind::dir));
}

disk::~disk() {
    if (root >= 0) ::close(root);
}

disk::id disk::fresh(ino_t ino, kind k) {
    id node = nextID++;
    kinds[node] = k;
    live[ino] = node;
    return node;
}

// known finds the node of a backing object, or takes one that was made behind the
// disk's back as new and never flushed.
disk::id disk::known(const struct stat& st) {
    if (auto it = live.find(st.st_ino); it != live.end()) return it->second;
    return fresh(st.st_ino, S_ISDIR(st.st_mode) ? kind::dir : S_ISLNK(st.st_mode) ? kind::link : kind::file);
}

void disk::scan(int dirfd, id dir) {
    auto& here = names[dir];
    for (const auto& name : entries(dirfd)) {
        struct stat st{};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !tracked(st)) continue;
        bool seen = live.count(st.st_ino) != 0;
        id node = known(st);
        here[name] = node;
        if (seen) continue;   // a second hard link
        if (S_ISDIR(st.st_mode)) {
            int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            scan(fd, node);
            ::close(fd);
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(PATH_MAX, '\0');
            auto n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
            target.resize(n > 0 ? std::size_t(n) : 0);
            keep(node, std::move(target));
        } else {
            int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            std::string data;
            if (fd >= 0 && readAll(fd, data)) keep(node, std::move(data));
            if (fd >= 0) ::close(fd);
        }
    }
}

// forget drops the node of an object that lost its last name: a later object may reuse
// its inode number, and only a durable entry can still lead to the old one.
void disk::forget(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return;
    live.erase(st.st_ino);
}

void disk::keep(id node, std::string data) {
    auto& slot = contents[node];
    if (slot) heldBytes -= slot->size();
    heldBytes += data.size();
    slot = std::make_shared<const std::string>(std::move(data));
    if (heldBytes > collectAboveBytes) collect();
}

// collect drops the durable state of nodes that neither the durable tree nor a live
// name can reach again.
void disk::collect() {
    std::set<id> reach;
    std::vector<id> todo{rootID};
    for (const auto& [ino, node] : live) todo.push_back(node);
    while (!todo.empty()) {
        id node = todo.back();
        todo.pop_back();
        if (!reach.insert(node).second) continue;
        if (auto it = names.find(node); it != names.end())
            for (const auto& [name, child] : it->second) todo.push_back(child);
    }
    std::erase_if(names, [&](const auto& e) { return !reach.count(e.first); });
    std::erase_if(kinds, [&](const auto& e) { return !reach.count(e.first); });
    std::erase_if(contents, [&](const auto& e) { return !reach.count(e.first); });
    heldBytes = 0;
    for (const auto& [node, data] : contents) heldBytes += data->size();
}

// number is the disk's inode number for a backing object; one made behind the disk's
// back keeps its own, set apart.
ino_t disk::number(const struct stat& st) const {
    auto it = live.find(st.st_ino);
    return it != live.end() ? ino_t(it->second) : ino_t(st.st_ino | (ino_t(1) << 62));
}

int disk::getattr(const char* path, struct stat* st) {
    if (powerLost) return -EIO;
    if (::fstatat(root, rel(path), st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    std::lock_guard lock(mu);
    st->st_ino = number(*st);
    return 0;
}

int disk::fgetattr(int fd, struct stat* st) {
    if (powerLost) return -EIO;
    if (::fstat(fd, st) != 0) return -errno;
    std::lock_guard lock(mu);
    st->st_ino = number(*st);
    return 0;
}

int disk::readdir(int fd, const std::function<bool(const char* name, const struct stat& st)>& fill) {
    if (powerLost) return -EIO;
    std::vector<std::pair<std::string, struct stat>> found;
    for (std::string name : {".", ".."}) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) found.emplace_back(name, st);
    }
    for (auto& name : entries(fd)) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) found.emplace_back(std::move(name), st);
    }
    {
        std::lock_guard lock(mu);
        for (auto& [name, st] : found) st.st_ino = number(st);
    }
    for (const auto& [name, st] : found)
        if (!fill(name.c_str(), st)) break;
    return 0;
}

int disk::readlink(const char* path, char* buf, std::size_t size) const {
    if (powerLost) return -EIO;
    if (size == 0) return -EINVAL;
    auto n = ::readlinkat(root, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int disk::open(const char* path, int flags, int& fd) const {
    if (powerLost) return -EIO;
    fd = ::openat(root, rel(path), readable(flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    return fd >= 0 ? 0 : -errno;
}

int disk::create(const char* path, int flags, mode_t mode, int& fd) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat st{};
    bool existed = ::fstatat(root, rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0;
    fd = ::openat(root, rel(path), readable(flags) | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    if (!existed && ::fstat(fd, &st) == 0) fresh(st.st_ino, kind::file);
    return 0;
}

int disk::opendir(const char* path, int& fd) const {
    if (powerLost) return -EIO;
    fd = ::openat(root, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? 0 : -errno;
}

int disk::mkdir(const char* path, mode_t mode) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat st{};
    if (::mkdirat(root, rel(path), mode) != 0) return -errno;
    if (::fstatat(root, rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0) fresh(st.st_ino, kind::dir);
    return 0;
}

int disk::symlink(const char* target, const char* path) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat st{};
    if (::symlinkat(target, root, rel(path)) != 0) return -errno;
    // The target is written with the link itself: it survives wherever the name does.
    if (::fstatat(root, rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0) keep(fresh(st.st_ino, kind::link), target);
    return 0;
}

int disk::link(const char* from, const char* to) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    return ::linkat(root, rel(from), root, rel(to), 0) == 0 ? 0 : -errno;
}

int disk::unlink(const char* path) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat st{};
    if (::fstatat(root, rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (::unlinkat(root, rel(path), 0) != 0) return -errno;
    forget(st);
    return 0;
}

int disk::rmdir(const char* path) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat st{};
    if (::fstatat(root, rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (::unlinkat(root, rel(path), AT_REMOVEDIR) != 0) return -errno;
    forget(st);
    return 0;
}

int disk::rename(const char* from, const char* to, unsigned flags) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat source{}, target{};
    if (::fstatat(root, rel(from), &source, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    bool replaces = ::fstatat(root, rel(to), &target, AT_SYMLINK_NOFOLLOW) == 0 && !(flags & RENAME_EXCHANGE) &&
                    target.st_ino != source.st_ino;
    if (::renameat2(root, rel(from), root, rel(to), flags) != 0) return -errno;
    if (replaces) forget(target);
    return 0;
}

int disk::truncate(const char* path, off_t size) const {
    if (powerLost) return -EIO;
    int fd = ::openat(root, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = ::ftruncate(fd, size) == 0 ? 0 : -errno;
    ::close(fd);
    return rc;
}

int disk::chmod(const char* path, mode_t mode) const {
    if (powerLost) return -EIO;
    return ::fchmodat(root, rel(path), mode, 0) == 0 ? 0 : -errno;
}

int disk::utimens(const char* path, const struct timespec times[2]) const {
    if (powerLost) return -EIO;
    return ::utimensat(root, rel(path), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int disk::statfs(struct statvfs* st) const {
    if (powerLost) return -EIO;
    return ::fstatvfs(root, st) == 0 ? 0 : -errno;
}

int disk::fsync(int fd) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -errno;
    auto it = live.find(st.st_ino);
    if (it == live.end() || kinds.at(it->second) != kind::file) return 0;   // no name leads to it any more
    std::string data;
    if (!readAll(fd, data)) return -errno;
    keep(it->second, std::move(data));
    return 0;
}

int disk::fsyncdir(int fd) {
    std::lock_guard lock(mu);
    if (powerLost) return -EIO;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -errno;
    auto it = live.find(st.st_ino);
    if (it == live.end()) return 0;   // removed: its entries are gone whatever is flushed
    id dir = it->second;
    std::map<std::string, id> now;
    for (const auto& name : entries(fd)) {
        struct stat entry{};
        if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && tracked(entry)) now[name] = known(entry);
    }
    names[dir] = std::move(now);
    return 0;
}

// materialize writes the durable entries of dir at the backing path at, and records
// the new backing objects as the nodes they stand for.
void disk::materialize(id dir, const std::string& at, std::map<id, std::string>& made) {
    auto here = names.find(dir);
    if (here == names.end()) return;
    for (const auto& [name, node] : here->second) {
        auto path = at + "/" + name;
        auto data = contents.find(node);
        static const std::string none;
        const std::string& bytes = data == contents.end() ? none : *data->second;
        auto k = kinds.at(node);
        if (auto first = made.find(node); first != made.end()) {
            // One inode under two names: a hard link, or a rename only half flushed.
            if (k != kind::dir) ::link(first->second.c_str(), path.c_str());
            continue;
        }
        bool ok = k == kind::file ? writeAll(path, bytes)
                  : k == kind::link ? ::symlink(bytes.c_str(), path.c_str()) == 0
                                    : ::mkdir(path.c_str(), 0755) == 0;
        struct stat st{};
        if (!ok || ::lstat(path.c_str(), &st) != 0) continue;
        live[st.st_ino] = node;
        made[node] = path;
        if (k == kind::dir) materialize(node, path, made);
    }
}

int disk::cut() {
    std::lock_guard lock(mu);
    if (powerLost.exchange(true)) return -EIO;
    std::error_code ec;
    for (const auto& name : entries(root)) std::filesystem::remove_all(backing + "/" + name, ec);
    if (ec) return -EIO;
    struct stat st{};
    ::fstat(root, &st);
    live.clear();
    live[st.st_ino] = rootID;
    // Entries flushed at different times can name a folder inside itself; it is made once.
    std::map<id, std::string> made{{rootID, backing}};
    materialize(rootID, backing, made);
    collect();
    return 0;
}

}  // namespace tolvo::powercut
