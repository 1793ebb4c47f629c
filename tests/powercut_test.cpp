#include "powercut/disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/codec.h"
#include "platform/json.h"
#include "properties.h"
#include "testing.h"

// The power-cut disk on its own, then the real executable on it: a parallel workload
// whose acknowledged changes must all be there after the power is cut (or the server
// killed) at a random moment and the server started again on what survived.
namespace tolvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

// contentsOf lists a folder: files with their contents, folders with a trailing slash.
std::map<std::string, std::string> contentsOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        auto rel = fs::relative(e.path(), dir).string();
        if (e.is_directory()) out[rel + "/"] = "";
        else out[rel] = readFile(e.path().string());
    }
    return out;
}

// stepper drives a disk the way a program's calls would reach it.
struct stepper {
    powercut::disk& d;
    void write(const char* path, std::string_view data, bool flush) const {
        int fd = -1;
        ASSERT_EQ(d.create(path, O_WRONLY | O_TRUNC, 0644, fd), 0) << path;
        EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        if (flush) {
            EXPECT_EQ(d.fsync(fd), 0);
        }
        ::close(fd);
    }
    void flushDir(const char* path) const {
        int fd = -1;
        ASSERT_EQ(d.opendir(path, fd), 0) << path;
        EXPECT_EQ(d.fsyncdir(fd), 0);
        ::close(fd);
    }
    void rename(const char* from, const char* to) const { ASSERT_EQ(d.rename(from, to, 0), 0); }
    void unlink(const char* path) const { ASSERT_EQ(d.unlink(path), 0); }
    void mkdir(const char* path) const { ASSERT_EQ(d.mkdir(path, 0755), 0); }
    void rmdir(const char* path) const { ASSERT_EQ(d.rmdir(path), 0); }
};

using listing = std::map<std::string, std::string>;

TEST(powercut, cutKeepsWhatFlushesCoveredAndNothingElse) {
    const listing before = {{"old", "old"}, {"dir/", ""}, {"dir/inner", "inner"}};
    auto with = [&](const listing& changes, const std::vector<std::string>& gone = {}) {
        auto out = before;
        for (const auto& [k, v] : changes) out[k] = v;
        for (const auto& g : gone) out.erase(g);
        return out;
    };
    struct {
        std::string name;
        std::function<void(const stepper&)> steps;
        listing want;
    } cases[] = {
        {"new file, nothing flushed", [](const stepper& s) { s.write("/new", "data", false); }, before},
        {"new file flushed, its folder not", [](const stepper& s) { s.write("/new", "data", true); }, before},
        {"folder flushed, new file not",
         [](const stepper& s) {
             s.write("/new", "data", false);
             s.flushDir("/");
         },
         with({{"new", ""}})},
        {"new file and its folder flushed",
         [](const stepper& s) {
             s.write("/new", "data", true);
             s.flushDir("/");
         },
         with({{"new", "data"}})},
        {"rewrite in place without a flush",
         [](const stepper& s) {
             s.write("/old", "changed", false);
             s.flushDir("/");
         },
         before},
        {"rename over a file, folder not flushed",
         [](const stepper& s) {
             s.write("/stage", "fresh", true);
             s.rename("/stage", "/old");
         },
         before},
        {"rename over a file, renamed file not flushed",
         [](const stepper& s) {
             s.write("/stage", "fresh", false);
             s.rename("/stage", "/old");
             s.flushDir("/");
         },
         with({{"old", ""}})},
        {"rename over a file, both flushed",
         [](const stepper& s) {
             s.write("/stage", "fresh", true);
             s.rename("/stage", "/old");
             s.flushDir("/");
         },
         with({{"old", "fresh"}})},
        {"move across folders, destination flushed",
         [](const stepper& s) {
             s.rename("/dir/inner", "/inner");
             s.flushDir("/");
         },
         with({{"inner", "inner"}})},
        {"move across folders, source flushed",
         [](const stepper& s) {
             s.rename("/dir/inner", "/inner");
             s.flushDir("/dir");
         },
         with({}, {"dir/inner"})},
        {"move across folders, both flushed",
         [](const stepper& s) {
             s.rename("/dir/inner", "/inner");
             s.flushDir("/dir");
             s.flushDir("/");
         },
         with({{"inner", "inner"}}, {"dir/inner"})},
        {"unlink, folder not flushed", [](const stepper& s) { s.unlink("/old"); }, before},
        {"unlink, folder flushed",
         [](const stepper& s) {
             s.unlink("/old");
             s.flushDir("/");
         },
         with({}, {"old"})},
        {"new folder flushed, its parent not",
         [](const stepper& s) {
             s.mkdir("/sub");
             s.write("/sub/f", "f", true);
             s.flushDir("/sub");
         },
         before},
        {"new folder and its parent flushed",
         [](const stepper& s) {
             s.mkdir("/sub");
             s.write("/sub/f", "f", true);
             s.flushDir("/sub");
             s.flushDir("/");
         },
         with({{"sub/", ""}, {"sub/f", "f"}})},
        {"removed folder, parent flushed",
         [](const stepper& s) {
             s.unlink("/dir/inner");
             s.rmdir("/dir");
             s.flushDir("/");
         },
         with({}, {"dir/", "dir/inner"})},
        {"unlinked file's inode number taken by a new file",
         [](const stepper& s) {
             s.unlink("/old");
             s.write("/other", "other", true);
         },
         before},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::tempDir dir;
        for (const auto& [name, data] : before)
            if (name.ends_with('/')) fs::create_directories(dir.at(name));
            else writeFile(dir.at(name), data);
        powercut::disk d(dir.path);
        tc.steps(stepper{d});
        ASSERT_EQ(d.cut(), 0);
        EXPECT_EQ(contentsOf(dir.path), tc.want);
        struct stat st{};
        EXPECT_EQ(d.getattr("/", &st), -EIO) << "the disk answers after its power was cut";
    }
}

// fuseMissing says why the power-cut file system cannot run here, "" when it can.
std::string fuseMissing() {
#ifndef TOLVO_POWERCUTFS_PATH
    return "built without libfuse3: the power-cut file system needs libfuse3-dev (scripts/setup installs it)";
#else
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/fuse for the power-cut file system: ") + std::strerror(errno);
    ::close(fd);
    return "";
#endif
}

// mountedDisk runs the power-cut file system on a backing folder; it is unmounted at
// the end whatever happened.
class mountedDisk {
public:
    mountedDisk(std::string backingPath, std::string mountPath) : backing(std::move(backingPath)), at(std::move(mountPath)) {
        fs::create_directories(at);
    }
    ~mountedDisk() {
        if (proc) unmount();
        detach();
    }
    mountedDisk(const mountedDisk&) = delete;
    mountedDisk& operator=(const mountedDisk&) = delete;

    // mount starts the file system; "" once mounted, otherwise why not.
    std::string mount() {
#ifdef TOLVO_POWERCUTFS_PATH
        proc = std::make_unique<testing::child>(std::vector<std::string>{TOLVO_POWERCUTFS_PATH, backing, at});
        auto line = proc->readLine(20s);
        if (line == "ready\n") return "";
        finish();
        return "the power-cut file system did not mount at " + at + ": " + (line.empty() ? "no answer" : line);
#else
        return fuseMissing();
#endif
    }
    // cut drops what no flush covered, leaves the survivor in the backing folder and
    // mounts it afresh, as a machine that boots again after losing its power.
    bool cut() {
        proc->writeInput("cut\n");
        return proc->readLine(30s) == "cut\n" && proc->readLine(30s) == "ready\n";
    }
    // fail makes a call of the disk fail from now on ("fsyncdir EIO", "write ENOSPC");
    // heal ends every such failure.
    bool fail(const std::string& order) {
        proc->writeInput("fail " + order + "\n");
        return proc->readLine(30s) == "ok\n";
    }
    bool heal() {
        proc->writeInput("heal\n");
        return proc->readLine(30s) == "ok\n";
    }
    // unmount keeps everything, as a clean shutdown does.
    bool unmount() {
        proc->closeInput();
        return finish();
    }

private:
    std::string backing, at;
    std::unique_ptr<testing::child> proc;
    bool finish() {
        int status = proc->wait(30s);   // kills it past the deadline
        proc.reset();
        detach();
        return status == 0;
    }
    void detach() { ::umount2(at.c_str(), MNT_DETACH); }   // a dead daemon leaves its mount behind
};

// powerCutUnavailable says why no power-cut disk can be mounted here, "" when one can;
// it tries once.
const std::string& powerCutUnavailable() {
    static const std::string why = [] {
        if (auto missing = fuseMissing(); !missing.empty()) return missing;
        testing::tempDir base;
        fs::create_directories(base.at("disk"));
        mountedDisk trial(base.at("disk"), base.at("mnt"));
        return trial.mount();
    }();
    return why;
}

TEST(powercut, mountedDiskSeesFlushesThroughTheKernel) {
    if (const auto& why = powerCutUnavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::tempDir base;
    auto backing = base.at("disk"), mnt = base.at("mnt");
    fs::create_directories(backing);
    writeFile(backing + "/old", "old");
    mountedDisk disk(backing, mnt);
    ASSERT_EQ(disk.mount(), "");
    auto put = [&](const std::string& name, std::string_view data, bool flush) {
        int fd = ::open((mnt + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
        EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        if (flush) {
            EXPECT_EQ(::fdatasync(fd), 0);
        }
        ::close(fd);
    };
    put("kept", "kept", true);
    put("unflushed", "lost", false);
    put("stage", "fresh", true);
    ASSERT_EQ(::rename((mnt + "/stage").c_str(), (mnt + "/old").c_str()), 0);
    int dir = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(::fsync(dir), 0);
    ::close(dir);
    put("late", "late", true);
    EXPECT_EQ(contentsOf(mnt), (listing{{"kept", "kept"}, {"late", "late"}, {"old", "fresh"}, {"unflushed", "lost"}}));
    struct stat before{}, after{};
    ASSERT_EQ(::stat((mnt + "/old").c_str(), &before), 0);
    ASSERT_TRUE(disk.cut());
    const listing survivor{{"kept", "kept"}, {"old", "fresh"}, {"unflushed", ""}};
    EXPECT_EQ(contentsOf(backing), survivor);
    EXPECT_EQ(contentsOf(mnt), survivor) << "the fresh mount does not show the survivor";
    ASSERT_EQ(::stat((mnt + "/old").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a file's inode number changed with the cut";
    EXPECT_TRUE(disk.unmount());
}

// The workload. Each worker owns the folder w<k>, the folders w<k>/d0 and w<k>/d1 that
// come and go, and the files f0.bin to f3.bin in each. A file's bytes name its identity
// (which creation made it; copies share it), version and size; its dead property names
// the identity and version it was written for, and so does its catalog. So every path has
// one state that its acknowledged changes imply, and one more while a change is unanswered.
constexpr int workerCount = 6, filesPerFolder = 4, foldersPerWorker = 2;
constexpr std::string_view noteNS = "urn:example:powercut", catalogNS = "urn:tolvo:media:v1";

struct fileState {
    std::string id;
    int version = 0;
    std::size_t size = 0;
    std::string note;   // the dead property, "" without
    std::string tags;   // the catalog's tags joined with ",", "" without a catalog
    bool operator==(const fileState&) const = default;
};

struct node {
    bool dir = false;
    fileState file;
    bool operator==(const node&) const = default;
};

using tree = std::map<std::string, node>;   // hosted path to entry

struct trashed {
    std::string path;
    fileState file;
    bool operator==(const trashed&) const = default;
};

// shelf is one worker's part of the library: its collections (name to identifier) and
// its trash entries (identifier to what the entry holds). An entry whose identifier the
// server has not told yet is kept under newEntry.
struct shelf {
    std::map<std::string, std::string> collections;
    std::map<std::string, trashed> trash;
};
constexpr std::string_view newEntry = "?";

std::uint64_t fnv(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// bytesOf is a file's whole content: a header line, then letters only it reproduces.
std::string bytesOf(const fileState& f) {
    auto out = "pc " + f.id + " v" + std::to_string(f.version) + " " + std::to_string(f.size) + "\n";
    std::uint64_t x = fnv(out) | 1;
    out.reserve(f.size);
    while (out.size() < f.size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += char('a' + x % 26);
    }
    return out;
}

// versionIn names the version a file wholly holds, or nothing for anything else.
std::optional<fileState> versionIn(const std::string& bytes) {
    std::istringstream head(bytes.substr(0, bytes.find('\n')));
    std::string pc, id, v;
    fileState f;
    if (!(head >> pc >> id >> v >> f.size) || pc != "pc" || v.size() < 2 || v[0] != 'v') return {};
    f.id = id;
    f.version = std::atoi(v.c_str() + 1);
    if (bytes.size() != f.size || bytesOf(f) != bytes) return {};
    return f;
}

std::string describe(const node* n) {
    if (!n) return "nothing";
    if (n->dir) return "a folder";
    const auto& f = n->file;
    auto out = f.id + " v" + std::to_string(f.version) + " (note " + (f.note.empty() ? "none" : f.note) + ", tags " +
               (f.tags.empty() ? "none" : f.tags) + ")";
    if ((!f.note.empty() && !f.note.starts_with(f.id + ".")) || (!f.tags.empty() && !f.tags.starts_with(f.id + ",")))
        out += " with properties written for another file";
    return out;
}

// change is one request of the workload with the state it leaves when it succeeds.
struct change {
    std::string text;
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::set<int> success;
    tree after;
    shelf libraryAfter;
    std::string created;   // "collection" or "trash" when the reply names a new record
};

class worker {
public:
    worker(int index, std::uint64_t seed) : home("w" + std::to_string(index)), rng(seed) {}
    const std::string home;
    tree acked;                                   // what the acknowledged changes imply
    shelf library;
    std::optional<tree> pending;                  // the same with the unanswered change applied
    std::optional<shelf> pendingLibrary;
    std::string unanswered;                       // that change, "" when none
    // its source and destination if it moves; the destination is "" for a trash entry
    std::optional<std::pair<std::string, std::string>> moving;
    std::map<std::string, std::string> lastChange;   // path to the acknowledged change that last set it
    std::vector<std::string> unexpected;
    std::atomic<int> acks = 0;
    std::map<std::string, int> ackedKinds;   // first word of each acknowledged change to its count

    std::vector<std::string> folders() const {
        std::vector<std::string> out{home};
        for (int j = 0; j < foldersPerWorker; j++) out.push_back(home + "/d" + std::to_string(j));
        return out;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& f : folders())
            for (int i = 0; i < filesPerFolder; i++) out.push_back(f + "/f" + std::to_string(i) + ".bin");
        return out;
    }

    // run sends changes until stop, until the server stops answering, or up to a bound.
    void run(int port, const std::atomic<bool>& stop) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (int n = 0; n < 5000 && !stop && std::chrono::steady_clock::now() < deadline; n++) {
            auto c = next();
            pending = c.after;
            pendingLibrary = c.libraryAfter;
            unanswered = c.text;
            moving.reset();
            if (c.method == "MOVE") moving.emplace(c.target.substr(5), c.headers[0].second.substr(5));
            if (c.created == "trash") moving.emplace(c.libraryAfter.trash.at(std::string(newEntry)).path, "");
            auto reply = testing::httpCall(port, c.method, c.target, c.body, c.headers);
            // No answer, or one cut off: the change may or may not have happened.
            auto length = reply.header("Content-Length");
            if (reply.status == 0 || (!length.empty() && reply.body.size() != std::strtoull(length.c_str(), nullptr, 10)))
                return;
            bool ok = c.success.count(reply.status) && (c.method != "PROPPATCH" || reply.body.find(" 200 ") != std::string::npos);
            if (ok && !c.created.empty()) {
                auto [record, err] = json::parse(reply.body);
                const auto* id = record.find("id");
                ok = !err && id && !id->text.empty();
                if (ok && c.created == "collection") {
                    const auto* name = record.find("name");
                    ok = name && pendingLibrary->collections.count(name->text);
                    if (ok) pendingLibrary->collections[name->text] = id->text;
                } else if (ok) {
                    auto& trash = pendingLibrary->trash;
                    trash[id->text] = trash.at(std::string(newEntry));
                    trash.erase(std::string(newEntry));
                }
            }
            if (!ok) {
                unexpected.push_back(c.text + " answered " + std::to_string(reply.status) + " " + reply.body.substr(0, 200));
                return;   // what it left is unknown; both outcomes stay allowed
            }
            for (const auto& path : files())
                if (acked.count(path) != pending->count(path) || (acked.count(path) && acked[path] != pending->at(path)))
                    lastChange[path] = c.text;
            acked = std::move(*pending);
            library = std::move(*pendingLibrary);
            pending.reset();
            pendingLibrary.reset();
            unanswered.clear();
            moving.reset();
            ackedKinds[c.text.substr(0, c.text.find(' '))]++;
            acks++;
        }
    }

private:
    std::mt19937_64 rng;
    int serial = 0, version = 0, count = 0;

    template <class T> const T& pick(const std::vector<T>& from) { return from[rng() % from.size()]; }

    std::string dav(const std::string& path) const { return "/dav/" + path; }

    // anyFile is a file name in a folder that exists.
    std::string anyFile() {
        std::vector<std::string> parents{home};
        for (const auto& f : folders())
            if (acked.count(f)) parents.push_back(f);
        return pick(parents) + "/f" + std::to_string(rng() % filesPerFolder) + ".bin";
    }

    // relocated is the tree after moving or copying everything at or below from to to.
    tree relocated(const std::string& from, const std::string& to, bool keepSource) const {
        tree out = acked;
        for (const auto& [path, n] : acked)
            if (path == from || path.starts_with(from + "/")) {
                if (!keepSource) out.erase(path);
                out[to + path.substr(from.size())] = n;
            }
        return out;
    }

    change next() {
        std::vector<std::string> present, dirs, missingDirs;
        for (const auto& [path, n] : acked)
            if (!n.dir) present.push_back(path);
        for (const auto& f : folders())
            if (f != home) (acked.count(f) ? dirs : missingDirs).push_back(f);
        change c;
        c.after = acked;
        c.libraryAfter = library;
        auto roll = rng() % 100;
        auto destination = [&](const std::string& to) {
            c.headers = {{"Destination", dav(to)}, {"Overwrite", "T"}};
        };
        if (roll < 10 && !present.empty()) {
            auto from = pick(present), to = anyFile();
            if (to != from) {
                c = {"COPY " + from + " " + to, "COPY", dav(from), "", {}, {201, 204}, relocated(from, to, true), library, ""};
                destination(to);
                return c;
            }
        } else if (roll < 22 && !present.empty()) {
            auto from = pick(present), to = anyFile();
            if (to != from) {
                c = {"MOVE " + from + " " + to, "MOVE", dav(from), "", {}, {201, 204}, relocated(from, to, false), library, ""};
                destination(to);
                return c;
            }
        } else if (roll < 28 && !present.empty()) {
            auto path = pick(present);
            c.after.erase(path);
            c = {"DELETE " + path, "DELETE", dav(path), "", {}, {204}, c.after, library, ""};
            return c;
        } else if (roll < 31 && !dirs.empty()) {
            auto dir = pick(dirs);
            std::erase_if(c.after, [&](const auto& e) { return e.first == dir || e.first.starts_with(dir + "/"); });
            c = {"DELETE " + dir, "DELETE", dav(dir), "", {}, {204}, c.after, library, ""};
            return c;
        } else if (roll < 37 && !missingDirs.empty()) {
            auto dir = pick(missingDirs);
            c.after[dir] = node{true, {}};
            c = {"MKCOL " + dir, "MKCOL", dav(dir), "", {}, {201}, c.after, library, ""};
            return c;
        } else if (roll < 42 && !dirs.empty() && !missingDirs.empty()) {
            bool copy = roll < 39;
            auto from = pick(dirs), to = pick(missingDirs);
            auto method = copy ? "COPY" : "MOVE";
            c = {method + (" " + from + " " + to), method, dav(from), "", {}, {201}, relocated(from, to, copy), library, ""};
            destination(to);
            return c;
        } else if (roll < 56 && !present.empty()) {
            auto path = pick(present);
            auto& f = c.after[path].file;
            f.note = f.id + ".v" + std::to_string(f.version) + ".p" + std::to_string(++count);
            auto body = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"" + std::string(noteNS) +
                        "\"><D:set><D:prop><x:note>" + f.note + "</x:note></D:prop></D:set></D:propertyupdate>";
            c = {"PROPPATCH " + path + " " + f.note, "PROPPATCH", dav(path), body, {}, {207}, c.after, library, ""};
            return c;
        } else if (roll < 66 && !present.empty()) {
            auto path = pick(present);
            auto& f = c.after[path].file;
            std::vector<std::string> tags{f.id, "v" + std::to_string(f.version), "c" + std::to_string(++count)};
            f.tags = tags[0] + "," + tags[1] + "," + tags[2];
            auto body = "{\"tags\":[\"" + tags[0] + "\",\"" + tags[1] + "\",\"" + tags[2] + "\"]}";
            c = {"PATCH metadata " + path + " " + f.tags, "PATCH", "/tolvo-media/v1/metadata?path=" + path, body, {},
                 {200}, c.after, library, ""};
            return c;
        } else if (roll < 70) {
            auto name = home + " c" + std::to_string(++count);
            c.libraryAfter.collections[name] = "";
            c = {"POST collection " + name, "POST", "/tolvo-media/v1/library/collections",
                 "{\"name\":\"" + name + "\",\"kind\":\"manual\"}", {}, {200}, acked, c.libraryAfter, "collection"};
            return c;
        } else if (roll < 72 && !library.collections.empty()) {
            auto it = std::next(library.collections.begin(), std::ptrdiff_t(rng() % library.collections.size()));
            c.libraryAfter.collections.erase(it->first);
            c = {"DELETE collection " + it->first, "DELETE", "/tolvo-media/v1/library/collections?id=" + it->second, "",
                 {}, {204}, acked, c.libraryAfter, ""};
            return c;
        } else if (roll < 78 && !present.empty()) {
            auto path = pick(present);
            c.libraryAfter.trash[std::string(newEntry)] = {path, acked.at(path).file};
            c.after.erase(path);
            c = {"trash " + path, "POST", "/tolvo-media/v1/library/trash", "{\"path\":\"" + path + "\"}", {}, {200},
                 c.after, c.libraryAfter, "trash"};
            return c;
        } else if (roll < 84 && !library.trash.empty()) {
            auto it = std::next(library.trash.begin(), std::ptrdiff_t(rng() % library.trash.size()));
            auto id = it->first;
            auto path = it->second.path;
            c.libraryAfter.trash.erase(id);
            auto folder = path.substr(0, path.rfind('/'));
            if (roll < 82 && !acked.count(path) && acked.count(folder) + (folder == home) > 0) {
                c.after[path] = node{false, it->second.file};
                c = {"restore " + path + " " + id, "PUT", "/tolvo-media/v1/library/trash", "{\"id\":\"" + id + "\"}",
                     {}, {200}, c.after, c.libraryAfter, ""};
            } else {
                c = {"purge " + path + " " + id, "DELETE", "/tolvo-media/v1/library/trash?id=" + id, "", {}, {204}, acked,
                     c.libraryAfter, ""};
            }
            return c;
        }
        // Everything else, and every choice that did not fit the tree, is an upload.
        auto path = anyFile();
        auto& n = c.after[path];
        if (!acked.count(path)) n.file = fileState{home + "n" + std::to_string(++serial), 0, 0, "", ""};
        n.file.version = ++version;
        n.file.size = 1024 + rng() % (48 << 10);
        c = {"PUT " + path + " " + n.file.id + " v" + std::to_string(n.file.version), "PUT", dav(path),
             bytesOf(n.file), {}, {201, 204}, c.after, library, ""};
        return c;
    }
};

// valueIn finds the text of the one property of namespace ns in a PROPFIND response.
std::string valueIn(const std::string& response, std::string_view ns) {
    auto key = "=\"" + std::string(ns) + "\">";
    auto at = response.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return response.substr(at, response.find('<', at) - at);
}

std::string tagsOf(const std::string& catalog) {
    if (catalog.empty()) return "";
    auto [text, err] = codec::unbase64(catalog);
    auto [record, bad] = json::parse(text);
    const auto* tags = record.find("tags");
    if (err || bad || !tags) return "(unreadable catalog)";
    std::string out;
    for (const auto& t : tags->items) out += (out.empty() ? "" : ",") + t.text;
    return out;
}

// propertiesIn reads a Depth 1 PROPFIND reply: hosted path to the note and the catalog's tags.
std::map<std::string, std::pair<std::string, std::string>> propertiesIn(const std::string& xml) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (auto at = xml.find("<D:response>"); at != std::string::npos; at = xml.find("<D:response>", at + 1)) {
        auto response = xml.substr(at, xml.find("</D:response>", at) - at);
        auto href = response.find("<D:href>/dav/");
        if (href == std::string::npos) continue;
        href += std::strlen("<D:href>/dav/");
        auto path = response.substr(href, response.find('<', href) - href);
        if (path.ends_with('/')) path.pop_back();
        out[path] = {valueIn(response, noteNS), tagsOf(valueIn(response, catalogNS))};
    }
    return out;
}

const std::string propfind = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:x=\"" + std::string(noteNS) +
                             "\" xmlns:m=\"" + std::string(catalogNS) +
                             "\"><D:prop><x:note/><m:tolvo-catalog/></D:prop></D:propfind>";

// checkWorker compares what the restarted server shows of one worker's folder with what
// its acknowledged changes imply, and probes every missing path for stale properties.
void checkWorker(const worker& w, const std::string& hosted, int port, std::vector<std::string>& violations) {
    auto fail = [&](const std::string& what) { violations.push_back(what); };
    auto before = violations.size();
    for (const auto& u : w.unexpected) fail(w.home + ": unexpected reply: " + u);
    tree seen;
    auto allFiles = w.files();
    auto allFolders = w.folders();
    std::set<std::string> known(allFiles.begin(), allFiles.end());
    known.insert(allFolders.begin(), allFolders.end());
    for (const auto& e : fs::recursive_directory_iterator(hosted + "/" + w.home)) {
        auto path = fs::relative(e.path(), hosted).string();
        if (!known.count(path)) {
            fail(path + ": a stray entry");
        } else if (e.is_directory()) {
            seen[path] = node{true, {}};
        } else if (auto f = versionIn(readFile(e.path().string()))) {
            seen[path] = node{false, *f};
        } else {
            fail(path + ": not wholly any version (" + std::to_string(e.file_size()) + " bytes)");
        }
    }
    // A change that creates a missing path must not find properties left from before.
    std::set<std::string> probes;
    for (const auto& dir : allFolders)
        if (!seen.count(dir) && testing::httpCall(port, "MKCOL", "/dav/" + dir).status == 201) probes.insert(dir);
    for (const auto& file : allFiles)
        if (!seen.count(file) && testing::httpCall(port, "PUT", "/dav/" + file, "probe").status == 201) probes.insert(file);
    for (const auto& dir : allFolders) {
        auto reply = testing::httpCall(port, "PROPFIND", "/dav/" + dir + "/", propfind, {{"Depth", "1"}});
        if (reply.status != 207) {
            fail(dir + ": PROPFIND answered " + std::to_string(reply.status));
            continue;
        }
        for (const auto& [path, props] : propertiesIn(reply.body)) {
            const auto& [note, tags] = props;
            auto it = seen.find(path);
            if (it != seen.end() && !it->second.dir) {
                it->second.file.note = note;
                it->second.file.tags = tags;
            } else if (!note.empty() || !tags.empty()) {
                fail(path + ": " + (probes.count(path) ? "created anew, it" : "a folder") +
                     " shows properties of a file gone before the restart: note " + note + ", tags " + tags);
            }
        }
    }
    auto at = [](const tree& t, const std::string& path) {
        auto it = t.find(path);
        return it == t.end() ? nullptr : &it->second;
    };
    // A move's two folders are flushed one after the other, so a cut in between can
    // leave the source under both names; its properties then go with the new one.
    auto trashHolds = [&](const fileState& f) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(hosted + "/.tolvo-server/trash", ec))
            if (auto held = versionIn(readFile(e.path().string())); held && held->id == f.id && held->version == f.version)
                return true;
        return false;
    };
    auto leftBehind = [&](const std::string& path, const node* got) {
        if (!w.moving || !got || got->dir) return false;
        const auto& [from, to] = *w.moving;
        if (path != from && !path.starts_with(from + "/")) return false;
        const node* was = at(w.acked, path);
        const node* twin = to.empty() ? nullptr : at(seen, to + path.substr(from.size()));
        if (!was || (to.empty() ? !trashHolds(was->file)
                                : !twin || twin->dir || twin->file.id != was->file.id ||
                                      twin->file.version != was->file.version))
            return false;
        node bare = *was;
        bare.file.note.clear();
        bare.file.tags.clear();
        return *got == bare;
    };
    for (const auto& path : known) {
        const node* got = at(seen, path);
        const node* want = at(w.acked, path);
        const node* maybe = w.pending ? at(*w.pending, path) : nullptr;
        auto same = [](const node* a, const node* b) { return a == b || (a && b && *a == *b); };
        if (same(got, want) || (w.pending && same(got, maybe)) || leftBehind(path, got)) continue;
        auto text = path + ": found " + describe(got) + ", acknowledged " + describe(want);
        if (w.pending && !same(want, maybe))
            text += ", or " + describe(maybe) + " had the unanswered " + w.unanswered + " gone through";
        if (auto it = w.lastChange.find(path); it != w.lastChange.end()) text += "; last acknowledged: " + it->second;
        fail(text);
    }
    // Each path may show either outcome of an unanswered change, but a file that both
    // outcomes keep must be somewhere.
    if (!w.pending || violations.size() > before) return;
    std::set<std::string> vanished;
    for (const auto& entry : w.acked) {
        const auto& n = entry.second;   // clang 14 cannot capture a structured binding
        auto kept = [&](const tree& t) {
            return std::any_of(t.begin(), t.end(), [&](const auto& e) {
                return !e.second.dir && e.second.file.id == n.file.id && e.second.file.version == n.file.version;
            });
        };
        if (!n.dir && kept(*w.pending) && !kept(seen)) vanished.insert(n.file.id + " v" + std::to_string(n.file.version));
    }
    for (const auto& v : vanished) fail(v + " vanished during the unanswered " + w.unanswered);
}

// listed is the array member of a library listing; nothing when it could not be read.
std::optional<std::vector<json::value>> listed(int port, const std::string& route, const char* member,
                                               std::vector<std::string>& violations) {
    auto reply = testing::httpCall(port, "GET", "/tolvo-media/v1/library/" + route);
    auto [value, err] = json::parse(reply.body);
    const auto* items = value.find(member);
    if (reply.status == 200 && !err && items) return items->items;
    violations.push_back(route + ": GET answered " + std::to_string(reply.status) + " " + reply.body.substr(0, 200));
    return {};
}

std::string text(const json::value& record, const char* member) {
    const auto* v = record.find(member);
    return v ? v->text : "";
}

// checkLibrary compares the collections and trash entries the restarted server lists
// with what each worker's acknowledged changes imply, and each trash entry with its file.
void checkLibrary(const std::vector<std::unique_ptr<worker>>& workers, const std::string& hosted, int port,
                  std::vector<std::string>& violations) {
    auto collections = listed(port, "collections", "collections", violations);
    auto trash = listed(port, "trash", "items", violations);
    if (!collections || !trash) return;
    propertyMap stored;
    if (fs::exists(hosted + "/.tolvo-server/properties.json"))
        stored = decodeProperties(readFile(hosted + "/.tolvo-server/properties.json")).value;
    std::set<std::string> everyEntry;
    for (const auto& w : workers) {
        std::set<std::string> names;
        for (const auto& c : *collections)
            if (text(c, "name").starts_with(w->home + " ")) names.insert(text(c, "name"));
        std::map<std::string, std::string> entries;   // identifier to path
        for (const auto& t : *trash) {
            everyEntry.insert(text(t, "id"));
            if (text(t, "path").starts_with(w->home + "/")) entries[text(t, "id")] = text(t, "path");
        }
        auto matches = [&](const shelf& s) {
            std::set<std::string> keys;
            for (const auto& [name, id] : s.collections) keys.insert(name);
            if (keys != names || entries.size() != s.trash.size()) return false;
            for (const auto& [id, item] : entries) {
                auto it = s.trash.find(id);
                if (it == s.trash.end()) it = s.trash.find(std::string(newEntry));
                if (it == s.trash.end() || it->second.path != item) return false;
            }
            return true;
        };
        const shelf* held = matches(w->library) ? &w->library
                            : w->pendingLibrary && matches(*w->pendingLibrary) ? &*w->pendingLibrary
                                                                               : nullptr;
        if (!held) {
            std::string got, want;
            for (const auto& n : names) got += " [" + n + "]";
            for (const auto& [id, path] : entries) got += " [trash " + path + " " + id + "]";
            for (const auto& [n, id] : w->library.collections) want += " [" + n + "]";
            for (const auto& [id, t] : w->library.trash) want += " [trash " + t.path + " " + id + "]";
            violations.push_back(w->home + ": the library lists" + got + ", acknowledged" + want +
                                 (w->unanswered.empty() ? "" : "; unanswered: " + w->unanswered));
            continue;
        }
        for (const auto& [id, path] : entries) {
            auto it = held->trash.count(id) ? held->trash.find(id) : held->trash.find(std::string(newEntry));
            node want{false, it->second.file};
            node got;
            auto bytes = readFile(hosted + "/.tolvo-server/trash/" + id);
            if (auto f = versionIn(bytes)) got.file = *f;
            if (auto props = stored.find(".tolvo-server/trash/" + id); props != stored.end())
                for (const auto& p : *props->second) {
                    if (p.XMLName.Space == noteNS) got.file.note = p.InnerXML;
                    if (p.XMLName.Space == catalogNS) got.file.tags = tagsOf(p.InnerXML);
                }
            if (got != want)
                violations.push_back("trash entry " + id + " of " + path + ": its file holds " + describe(&got) +
                                     ", trashed was " + describe(&want));
        }
    }
    // A restore cut between its two folder flushes can leave the trash file under its old
    // name too; that is no loss while the restored file holds the same version.
    std::set<std::pair<std::string, int>> reachable;
    for (const auto& e : fs::recursive_directory_iterator(hosted))
        if (e.is_regular_file() && !fs::relative(e.path(), hosted).string().starts_with(".tolvo-server"))
            if (auto f = versionIn(readFile(e.path().string()))) reachable.emplace(f->id, f->version);
    if (fs::exists(hosted + "/.tolvo-server/trash"))
        for (const auto& e : fs::directory_iterator(hosted + "/.tolvo-server/trash")) {
            if (everyEntry.count(e.path().filename().string())) continue;
            auto f = versionIn(readFile(e.path().string()));
            if (!f || !reachable.count({f->id, f->version}))
                violations.push_back("trash file " + e.path().filename().string() + " is neither listed nor reachable");
        }
}

// checkState looks at the state directory the restarted server left.
void checkState(const std::string& hosted, std::vector<std::string>& violations) {
    for (const auto& e : fs::directory_iterator(hosted + "/.tolvo-server"))
        if (e.path().filename().string().starts_with("upload-"))
            violations.push_back("stage entry left after the restart: " + e.path().filename().string());
    if (fs::exists(hosted + "/.tolvo-server/properties.json")) {
        auto [props, err] = decodeProperties(readFile(hosted + "/.tolvo-server/properties.json"));
        if (err) violations.push_back("properties.json: " + std::string(err.text()));
    }
    if (fs::exists(hosted + "/.tolvo-server/library.json") && !json::valid(readFile(hosted + "/.tolvo-server/library.json")))
        violations.push_back("library.json is not valid JSON");
    for (const auto& e : fs::directory_iterator(hosted)) {
        auto name = e.path().filename().string();
        if (name != ".tolvo-server" && !(name.size() == 2 && name[0] == 'w' && name[1] >= '0' && name[1] < '0' + workerCount))
            violations.push_back(name + ": a stray entry in the hosted folder");
    }
}

// serverUnderTest is the built executable, or TOLVO_POWERCUT_SERVER to try another build.
std::string serverUnderTest() {
    const char* other = std::getenv("TOLVO_POWERCUT_SERVER");
    return other && *other ? other : testing::serverPath();
}

struct roundResult {
    int acknowledged = 0;
    int unanswered = 0;
    std::map<std::string, int> kinds;
    std::vector<std::string> violations;
};

// runRound runs the workload against a fresh hosted folder, stops the server at a random
// moment with SIGKILL, cutting the power at once when cutPower, restarts it and checks.
roundResult runRound(std::uint64_t seed, bool cutPower) {
    roundResult out;
    testing::tempDir base;
    auto backing = base.at("disk"), hosted = cutPower ? base.at("mnt") : backing;
    fs::create_directories(backing + "/.tolvo-server");
    writeFile(backing + "/.tolvo-server/volume", testing::testVolumeID);
    std::vector<std::unique_ptr<worker>> workers;
    for (int k = 0; k < workerCount; k++) {
        workers.push_back(std::make_unique<worker>(k, seed * 1000 + std::uint64_t(k)));
        fs::create_directories(backing + "/" + workers.back()->home);
    }
    std::unique_ptr<mountedDisk> disk;
    if (cutPower) {
        disk = std::make_unique<mountedDisk>(backing, hosted);
        if (auto why = disk->mount(); !why.empty()) {
            out.violations.push_back(why);
            return out;
        }
    }
    std::mt19937_64 rng(seed);
    {
        testing::serverProcess server(hosted, serverUnderTest());
        if (!server.listening()) {
            out.violations.push_back("the server did not start: " + server.firstLine);
            return out;
        }
        std::atomic<bool> stop = false;
        std::vector<std::thread> threads;
        for (auto& w : workers) threads.emplace_back([&w, &server, &stop] { w->run(server.port, stop); });
        // The moment is the point of the round, so this waits for time itself; then at
        // least one change must have been answered, or the round proves nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        auto answered = [&] {
            int n = 0;
            for (const auto& w : workers) n += w->acks;
            return n;
        };
        while (answered() < workerCount && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);   // polling the workers' counters
        stop = true;
        server.kill();
        bool cut = !disk || disk->cut();
        for (auto& t : threads) t.join();
        if (!cut) {
            out.violations.push_back("the power-cut file system did not cut");
            return out;
        }
    }
    for (const auto& w : workers) {
        out.acknowledged += w->acks;
        out.unanswered += !w->unanswered.empty();
        for (const auto& [kind, n] : w->ackedKinds) out.kinds[kind] += n;
    }
    testing::serverProcess again(hosted, serverUnderTest());
    if (!again.listening()) {
        out.violations.push_back("the server did not start on what survived: " + again.firstLine);
        return out;
    }
    checkState(hosted, out.violations);
    for (const auto& w : workers) checkWorker(*w, hosted, again.port, out.violations);
    checkLibrary(workers, hosted, again.port, out.violations);
    if (int status = again.stop(); status != 0) out.violations.push_back("the restarted server exited with " + std::to_string(status));
    if (disk && !disk->unmount()) out.violations.push_back("the power-cut file system did not unmount");
    return out;
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// runRounds runs seeded rounds: TOLVO_POWERCUT_SEED runs one seed again,
// TOLVO_POWERCUT_ROUNDS sets how many; a failing round names its seed.
void runRounds(bool cutPower, std::uint64_t firstSeed, int defaultRounds) {
    auto only = envNumber("TOLVO_POWERCUT_SEED", 0);
    int rounds = only ? 1 : int(envNumber("TOLVO_POWERCUT_ROUNDS", std::uint64_t(defaultRounds)));
    auto deadline = std::chrono::steady_clock::now() + (rounds > defaultRounds ? 25min : 90s);
    int run = 0, acknowledged = 0, unanswered = 0, violations = 0;
    std::map<std::string, int> kinds;
    const char* what = cutPower ? "power cut" : "kill";
    for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline; i++) {
        auto seed = only ? only : firstSeed + std::uint64_t(i);
        auto r = runRound(seed, cutPower);
        run++;
        acknowledged += r.acknowledged;
        unanswered += r.unanswered;
        for (const auto& [kind, n] : r.kinds) kinds[kind] += n;
        violations += int(r.violations.size());
        if (r.violations.empty()) continue;
        std::string list;
        for (std::size_t v = 0; v < r.violations.size() && v < 20; v++) list += "\n  " + r.violations[v];
        if (r.violations.size() > 20) list += "\n  (" + std::to_string(r.violations.size() - 20) + " more)";
        ADD_FAILURE() << what << " round with seed " << seed << " (run it again with TOLVO_POWERCUT_SEED=" << seed
                      << "): " << r.acknowledged << " changes acknowledged, " << r.violations.size()
                      << " violations:" << list;
    }
    std::string mix;
    for (const auto& [kind, n] : kinds) mix += " " + kind + " " + std::to_string(n);
    std::printf("%s: %d rounds, %d changes acknowledged (%s), %d unanswered at the %s, %d violations\n", what, run,
                acknowledged, mix.c_str() + 1, unanswered, what, violations);
    EXPECT_GE(run, std::min(rounds, 3)) << "too few rounds in the time allowed";
}

TEST(powercut, acknowledgedChangesSurvivePowerCuts) {
    if (const auto& why = powerCutUnavailable(); !why.empty()) GTEST_SKIP() << why;
    runRounds(true, 1000, 16);
}

TEST(powercut, killedServerKeepsPropertiesWithTheirFiles) { runRounds(false, 2000, 16); }

std::string noteBody(const std::string& note) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"" + std::string(noteNS) +
           "\"><D:set><D:prop><x:note>" + note + "</x:note></D:prop></D:set></D:propertyupdate>";
}

const std::string lockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

// seenByClients is what a client can see of the two files and the collections.
std::string seenByClients(int port) {
    std::string out;
    for (const char* name : {"a.txt", "b.txt"}) {
        auto got = testing::httpCall(port, "GET", std::string("/dav/") + name);
        auto found = testing::httpCall(port, "PROPFIND", std::string("/dav/") + name, propfind, {{"Depth", "0"}});
        out += std::string(name) + " " + std::to_string(got.status) + " " + (got.status == 200 ? got.body : "") +
               " note:" + valueIn(found.body, noteNS) + "; ";
    }
    auto list = testing::httpCall(port, "GET", "/tolvo-media/v1/library/collections");
    auto [v, err] = json::parse(list.body);
    const auto* items = v.find("collections");
    out += "collections:";
    for (std::size_t i = 0; !err && items && i < items->items.size(); i++)
        if (const auto* n = items->items[i].find("name")) out += " " + n->text;
    return out;
}

// A disk whose flushes, writes or renames fail: the reply tells the failure, and what
// clients see afterwards is what the disk holds, so a restart shows the same. A path that
// a failed DELETE removed all the same keeps neither properties nor locks for a new file.
TEST(powercut, failingDiskLeavesWhatClientsSeeAsOnTheDisk) {
    if (const auto& why = powerCutUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string base = "a.txt 200 v1 note:old; b.txt 404  note:; collections:";
    struct {
        std::string name;
        std::string failure;
        std::string method, target, body;
        std::set<int> replies;
        std::string want;
    } cases[] = {
        {"PROPPATCH, folder flushes fail", "fsyncdir EIO", "PROPPATCH", "/dav/a.txt", noteBody("new"), {500},
         "a.txt 200 v1 note:new; b.txt 404  note:; collections:"},
        {"PROPPATCH, renames fail", "rename EIO", "PROPPATCH", "/dav/a.txt", noteBody("new"), {500}, base},
        {"PROPPATCH, full disk", "write ENOSPC", "PROPPATCH", "/dav/a.txt", noteBody("new"), {507}, base},
        {"collection POST, folder flushes fail", "fsyncdir EIO", "POST", "/tolvo-media/v1/library/collections",
         "{\"name\":\"Crew\",\"kind\":\"manual\"}", {500}, base + " Crew"},
        {"collection POST, full disk", "write ENOSPC", "POST", "/tolvo-media/v1/library/collections",
         "{\"name\":\"Crew\",\"kind\":\"manual\"}", {507}, base},
        // The file is gone, and so are its properties and its lock: the new file starts bare.
        {"DELETE, folder flushes fail", "fsyncdir EIO", "DELETE", "/dav/a.txt", "", {500},
         "a.txt 200 v2 note:; b.txt 404  note:; collections:"},
        {"DELETE, file flushes fail", "fsync EIO", "DELETE", "/dav/a.txt", "", {500}, base},
        {"DELETE, full disk", "write ENOSPC", "DELETE", "/dav/a.txt", "", {507}, base},
        {"PUT, folder flushes fail", "fsyncdir EIO", "PUT", "/dav/a.txt", "v2", {500},
         "a.txt 200 v2 note:old; b.txt 404  note:; collections:"},
        {"PUT, file flushes fail", "fsync EIO", "PUT", "/dav/a.txt", "v2", {500}, base},
        {"PUT, full disk", "write ENOSPC", "PUT", "/dav/a.txt", "v2", {507}, base},
        // The record that a move with properties writes first cannot be flushed.
        {"MOVE, folder flushes fail", "fsyncdir EIO", "MOVE", "/dav/a.txt", "", {500}, base},
        {"MOVE, renames fail", "rename EIO", "MOVE", "/dav/a.txt", "", {500}, base},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::tempDir dir;
        auto backing = dir.at("disk"), hosted = dir.at("mnt");
        fs::create_directories(backing + "/.tolvo-server");
        writeFile(backing + "/.tolvo-server/volume", testing::testVolumeID);
        mountedDisk disk(backing, hosted);
        ASSERT_EQ(disk.mount(), "");
        std::string before;
        {
            testing::serverProcess server(hosted, serverUnderTest());
            ASSERT_TRUE(server.listening()) << server.firstLine;
            ASSERT_EQ(testing::httpCall(server.port, "PUT", "/dav/a.txt", "v1").status, 201);
            ASSERT_EQ(testing::httpCall(server.port, "PROPPATCH", "/dav/a.txt", noteBody("old")).status, 207);
            auto lock = testing::httpCall(server.port, "LOCK", "/dav/a.txt", lockBody, {{"Timeout", "Second-600"}});
            ASSERT_EQ(lock.status, 200);
            std::vector<std::pair<std::string, std::string>> headers{{"If", "(" + lock.header("Lock-Token") + ")"}};
            if (tc.method == "MOVE") headers.emplace_back("Destination", "/dav/b.txt");
            ASSERT_TRUE(disk.fail(tc.failure));
            auto reply = testing::httpCall(server.port, tc.method, tc.target, tc.body, headers);
            ASSERT_TRUE(disk.heal());
            EXPECT_TRUE(tc.replies.count(reply.status)) << reply.status << " " << reply.body;
            // A new file where the old one went must be free of its lock and properties.
            if (testing::httpCall(server.port, "GET", "/dav/a.txt").status == 404 && tc.method != "MOVE") {
                EXPECT_EQ(testing::httpCall(server.port, "PUT", "/dav/a.txt", "v2").status, 201);
            }
            before = seenByClients(server.port);
            EXPECT_EQ(server.stop(), 0);
        }
        testing::serverProcess again(hosted, serverUnderTest());
        ASSERT_TRUE(again.listening()) << again.firstLine;
        EXPECT_EQ(before, tc.want) << "before the restart";
        EXPECT_EQ(seenByClients(again.port), tc.want) << "after the restart";
        EXPECT_EQ(again.stop(), 0);
        EXPECT_TRUE(disk.unmount());
    }
}

}  // namespace
}  // namespace tolvo
