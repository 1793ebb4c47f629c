#include "properties.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "portable.h"
#include "storage.h"
#include "testing.h"

// Faults seen through the real executable: cut connections, concurrent readers, a
// SIGKILL in the middle of changes, and a file system that runs full.
namespace tolvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view auth = "Authorization: Basic ZWRpdG9yOnMzY3JldA==\r\n";   // editor:s3cret

// waitUntil polls cond until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);   // polling the disk, not waiting for time to pass
    }
    return true;
}

// noise is n bytes that only seed reproduces, led by a label so a file names its origin.
std::string noise(std::string label, std::size_t n, std::uint64_t seed) {
    label += '|';
    std::string out = label.substr(0, n);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += char(x >> 56);
    }
    return out;
}

// connection is one client socket to the server, for requests that stop half-way.
class connection {
public:
    explicit connection(int port) {
        fd = testing::tcpSocket();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    }
    ~connection() { close(); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    bool send(std::string_view data) {
        while (fd >= 0 && !data.empty()) {
            auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(std::size_t(n));
        }
        return fd >= 0;
    }
    // reply reads until the server closes the connection or the timeout passes.
    std::string reply(std::chrono::milliseconds timeout = 20s) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fd >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[16384];
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        return out;
    }
    // reset drops the connection with a TCP reset instead of an orderly close.
    void reset() {
        linger l{1, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

std::string request(const std::string& method, const std::string& path, std::string_view body = "",
                    const std::string& headers = "", std::int64_t declared = -1) {
    auto length = declared >= 0 ? declared : std::int64_t(body.size());
    return method + " /dav/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(auth) +
           headers + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(body);
}

int statusOf(std::string_view reply) {
    if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

std::string bodyOf(std::string_view reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? "" : std::string(reply.substr(end + 4));
}

// server runs the real executable over plain HTTP on folder.
struct server {
    int port = testing::freePort();
    std::unique_ptr<testing::child> proc;
    std::string firstLine;
    explicit server(const std::string& folder) {
        proc = std::make_unique<testing::child>(std::vector<std::string>{testing::serverPath()});
        proc->writeInput(testing::configLine(folder, port));
        firstLine = proc->readLine(20s);
    }
    bool listening() const { return firstLine == "{\"event\":\"listening\"}\n"; }
    std::string call(const std::string& method, const std::string& path, std::string_view body = "",
                     const std::string& headers = "", std::chrono::seconds timeout = 30s) const {
        return testing::rawHTTP(port, request(method, path, body, headers), timeout);
    }
    // idleTransfers waits for a fresh stats event that counts no running transfer; the
    // events already written may date from before the transfers began.
    bool idleTransfers() {
        for (int i = 0; i < 100 && !proc->readLine(1ms).empty(); i++) {
        }
        for (int i = 0; i < 3; i++)
            if (proc->readLine(5s).find("\"transfers\":0") != std::string::npos) return true;
        return false;
    }
    int stop() {
        proc->closeInput();
        return proc->wait(20s);
    }
};

std::string proppatch(const std::string& value) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:example:crash\"><D:set><D:prop>"
           "<x:note>" + value + "</x:note></D:prop></D:set></D:propertyupdate>";
}

TEST(crash, cutUploadLeavesDestinationAndNoStage) {
    testing::hostedFolder folder;
    auto old = noise("old", 300000, 1);
    server s(folder.path);
    ASSERT_TRUE(s.listening()) << s.firstLine;
    struct { std::string name; bool existing, reset; } cases[] = {
        {"closed-over-old.bin", true, false},
        {"reset-over-old.bin", true, true},
        {"closed-new.bin", false, false},
        {"reset-new.bin", false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.existing) folder.write(tc.name, old);
        {
            connection c(s.port);
            ASSERT_TRUE(c.send(request("PUT", tc.name, noise("new", 1 << 20, 2), "", 16 << 20)));
            ASSERT_TRUE(waitUntil([&] { return !folder.stageEntries().empty(); }, 10s)) << "upload never started";
            if (tc.reset) c.reset();
        }
        EXPECT_TRUE(waitUntil([&] { return folder.stageEntries().empty(); }, 10s)) << "stage file left behind";
        EXPECT_EQ(folder.exists(tc.name), tc.existing);
        auto want = tc.existing ? old : std::string();
        EXPECT_TRUE(folder.read(tc.name) == want);
        auto got = s.call("GET", tc.name);
        EXPECT_EQ(statusOf(got), tc.existing ? 200 : 404) << got.substr(0, 200);
        if (tc.existing) {
            EXPECT_TRUE(bodyOf(got) == old);
        }
    }
    EXPECT_TRUE(s.idleTransfers()) << "a cut upload still counts as a transfer";
    EXPECT_EQ(s.stop(), 0);
}

TEST(crash, changesIntoMissingFolderLeaveNothing) {
    testing::hostedFolder folder;
    folder.write("file.txt", "kept");
    server s(folder.path);
    ASSERT_TRUE(s.listening()) << s.firstLine;
    auto body = noise("body", 2 << 20, 3);   // read whole before the parent is checked again
    auto dest = [](std::string p) { return "Destination: /dav/" + p + "\r\n"; };
    struct { std::string method, path, body, headers; int want; } cases[] = {
        {"PUT", "missing/new.bin", body, "", 409},
        {"PUT", "missing/deeper/new.bin", body, "", 409},
        {"MKCOL", "missing/sub", "", "", 409},
        {"COPY", "file.txt", "", dest("missing/copy.txt"), 409},
        {"MOVE", "file.txt", "", dest("missing/moved.txt"), 409},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.path);
        auto got = s.call(tc.method, tc.path, tc.body, tc.headers);
        EXPECT_EQ(statusOf(got), tc.want) << got.substr(0, 300);
        EXPECT_FALSE(folder.exists("missing"));
        EXPECT_TRUE(folder.stageEntries().empty());
        EXPECT_EQ(folder.read("file.txt"), "kept");
    }
    EXPECT_EQ(s.stop(), 0);
}

// deepTree makes depth nested folders "d" below dir/top, one directory descriptor at a
// time, since the whole path is far longer than the system's path limit.
bool deepTree(const std::string& dir, const std::string& top, int depth) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < depth; i++) {
        const char* name = i == 0 ? top.c_str() : "d";
        int next = ::mkdirat(fd, name, 0755) == 0 ? ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(crash, deleteOfVeryDeepTreeKeepsServing) {
    // Deeper than a connection thread's stack could follow by recursion; a client can
    // build such a tree by moving deep folders into deep folders.
    constexpr int depth = 12000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < depth + 1024) GTEST_SKIP() << "descriptor limit too low";
    auto raised = files;
    raised.rlim_cur = std::max<rlim_t>(files.rlim_cur, depth + 1024);   // inherited by the server
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    testing::hostedFolder folder;
    ASSERT_TRUE(deepTree(folder.path, "deep", depth));
    server s(folder.path);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_TRUE(s.listening()) << s.firstLine;
    // Under the sanitizers on a busy machine the removal alone can take half a minute.
    auto got = s.call("DELETE", "deep", "", "", 180s);
    EXPECT_EQ(statusOf(got), 204) << got.substr(0, 300);
    EXPECT_FALSE(folder.exists("deep"));
    got = s.call("PROPFIND", "", "", "Depth: 0\r\n");
    EXPECT_EQ(statusOf(got), 207) << got.substr(0, 300);
    EXPECT_EQ(s.stop(), 0);
}

TEST(crash, readersSeeOldContentDuringUpload) {
    testing::hostedFolder folder;
    auto old = noise("old", 1 << 20, 4), fresh = noise("fresh", 3 << 20, 5);
    folder.write("clip.bin", old);
    server s(folder.path);
    ASSERT_TRUE(s.listening()) << s.firstLine;

    connection upload(s.port);
    auto head = request("PUT", "clip.bin", "", "", std::int64_t(fresh.size()));
    ASSERT_TRUE(upload.send(head + fresh.substr(0, fresh.size() / 2)));
    ASSERT_TRUE(waitUntil([&] { return !folder.stageEntries().empty(); }, 10s));

    auto got = s.call("GET", "clip.bin");
    EXPECT_EQ(statusOf(got), 200);
    EXPECT_TRUE(bodyOf(got) == old) << "a reader saw a partial upload";
    auto range = s.call("GET", "clip.bin", "", "Range: bytes=100-199\r\n");
    EXPECT_EQ(statusOf(range), 206);
    EXPECT_EQ(bodyOf(range), old.substr(100, 100));
    auto listing = s.call("PROPFIND", "clip.bin", "", "Depth: 0\r\n");
    EXPECT_NE(listing.find("<D:getcontentlength>" + std::to_string(old.size()) + "<"), std::string::npos) << listing;
    EXPECT_EQ(statusOf(s.call("PUT", "clip.bin", "intruder")), 423) << "a second writer got in";

    ASSERT_TRUE(upload.send(std::string_view(fresh).substr(fresh.size() / 2)));
    EXPECT_EQ(statusOf(upload.reply()), 204);
    got = s.call("GET", "clip.bin");
    EXPECT_TRUE(bodyOf(got) == fresh) << "the finished upload is not what was sent";
    EXPECT_TRUE(folder.stageEntries().empty());
    EXPECT_EQ(s.stop(), 0);
}

// The kill scenario's files: uploads replace up/f<i> with generation g, moves shuttle
// mv/m<i> between folders a and b, PROPPATCHes rewrite the notes of pp/p<i>, and folder
// copies make cp/copy<n> of cp/src.
constexpr int uploadFiles = 4, movedFiles = 3, patchedFiles = 3, maxGeneration = 100000;
constexpr std::size_t uploadBytes = 600000;

std::string generation(int file, int g) {
    return noise("f" + std::to_string(file) + "g" + std::to_string(g), uploadBytes + std::size_t(g % 7) * 4096,
                 std::uint64_t(file) * maxGeneration + std::uint64_t(g));
}

// wholeGeneration is true when content is exactly some generation of file.
bool wholeGeneration(const std::string& content, int file) {
    auto prefix = "f" + std::to_string(file) + "g";
    auto bar = content.find('|');
    if (!content.starts_with(prefix) || bar == std::string::npos) return false;
    int g = std::atoi(content.substr(prefix.size(), bar - prefix.size()).c_str());
    return g >= 0 && g < maxGeneration && content == generation(file, g);
}

void seedKillScenario(const testing::hostedFolder& folder) {
    for (int i = 0; i < uploadFiles; i++) folder.write("up/f" + std::to_string(i) + ".bin", generation(i, 0));
    folder.write("up/slow.bin", generation(uploadFiles, 0));
    folder.mkdir("mv/b");
    for (int i = 0; i < movedFiles; i++) folder.write("mv/a/m" + std::to_string(i) + ".bin", noise("m", 200000, 7 + i));
    for (int i = 0; i < patchedFiles; i++) folder.write("pp/p" + std::to_string(i) + ".txt", "p");
    for (std::string name : {"a.bin", "b.bin", "sub/c.bin", "sub/deeper/d.bin"})
        folder.write("cp/src/" + name, noise(name, 150000, name.size()));
}

// tree lists the regular files beneath dir with their contents.
std::map<std::string, std::string> tree(const testing::hostedFolder& folder, const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder.at(dir)))
        if (e.is_regular_file()) {
            auto rel = fs::relative(e.path(), folder.path).string();
            out[rel.substr(dir.size() + 1)] = folder.read(rel);
        }
    return out;
}

// load runs uploads, moves and PROPPATCHes until stop; ops counts each worker's successes.
class load {
public:
    load(int port, int round, std::atomic<bool>& stop) {
        auto loop = [&stop](std::atomic<int>& ops, std::function<bool(int)> step) {
            auto deadline = std::chrono::steady_clock::now() + 60s;
            for (int n = 0; n < maxGeneration - 1 && !stop && std::chrono::steady_clock::now() < deadline; n++)
                if (step(n)) ops++;
        };
        for (int i = 0; i < uploadFiles; i++)
            workers.emplace_back(loop, std::ref(ops[i]), [port, i](int n) {
                auto path = "up/f" + std::to_string(i) + ".bin";
                auto got = testing::rawHTTP(port, request("PUT", path, generation(i, n + 1)), 20s);
                return statusOf(got) == 204;
            });
        workers.emplace_back(loop, std::ref(ops[uploadFiles]), [port](int n) {
            auto m = "m" + std::to_string(n % movedFiles) + ".bin";
            bool there = (n / movedFiles) % 2 == 0;
            auto from = std::string(there ? "mv/a/" : "mv/b/") + m, to = std::string(there ? "mv/b/" : "mv/a/") + m;
            auto got = testing::rawHTTP(port, request("MOVE", from, "", "Destination: /dav/" + to + "\r\n"), 20s);
            return statusOf(got) == 201;
        });
        workers.emplace_back(loop, std::ref(ops[uploadFiles + 2]), [port, round](int n) {
            auto to = "Destination: /dav/cp/copy" + std::to_string(round) + "-" + std::to_string(n) + "\r\n";
            return statusOf(testing::rawHTTP(port, request("COPY", "cp/src", "", to), 20s)) == 201;
        });
        workers.emplace_back(loop, std::ref(ops[uploadFiles + 1]), [port](int n) {
            auto path = "pp/p" + std::to_string(n % patchedFiles) + ".txt";
            auto value = "v" + std::to_string(n) + std::string(20000, 'x');   // a store worth rewriting
            return statusOf(testing::rawHTTP(port, request("PROPPATCH", path, proppatch(value)), 20s)) == 207;
        });
    }
    ~load() {
        for (auto& w : workers) w.join();
    }
    bool allRan(int atLeast) const {
        for (const auto& n : ops)
            if (n < atLeast) return false;
        return true;
    }

private:
    std::atomic<int> ops[uploadFiles + 3] = {};
    std::vector<std::thread> workers;
};

// checkAfterCrash asserts what must hold on disk after a restart swept the stage entries.
void checkAfterCrash(const testing::hostedFolder& folder) {
    EXPECT_TRUE(folder.stageEntries().empty()) << "the restart left stage entries";
    for (int i = 0; i <= uploadFiles; i++) {
        auto name = i < uploadFiles ? "up/f" + std::to_string(i) + ".bin" : std::string("up/slow.bin");
        EXPECT_TRUE(wholeGeneration(folder.read(name), i)) << name << " is neither wholly old nor wholly new";
    }
    EXPECT_EQ(folder.read("up/slow.bin"), generation(uploadFiles, 0)) << "an unfinished upload reached its target";
    for (int i = 0; i < movedFiles; i++) {
        auto m = "m" + std::to_string(i) + ".bin";
        bool inA = folder.exists("mv/a/" + m), inB = folder.exists("mv/b/" + m);
        EXPECT_NE(inA, inB) << m << " must be in exactly one folder";
        EXPECT_EQ(folder.read((inA ? "mv/a/" : "mv/b/") + m), noise("m", 200000, 7 + std::uint64_t(i)));
    }
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(folder.path))
        if (e.path().filename() != ".tolvo-server" && e.path().parent_path().filename() != ".tolvo-server" &&
            !fs::relative(e.path(), folder.path).string().starts_with("cp/"))
            names.push_back(fs::relative(e.path(), folder.path).string());
    EXPECT_EQ(names.size(), std::size_t(4 + uploadFiles + 1 + 2 + movedFiles + patchedFiles)) << "stray entries";
    // A folder copy is committed by one rename, so each copy is whole or absent.
    auto source = tree(folder, "cp/src");
    for (auto& e : fs::directory_iterator(folder.at("cp")))
        EXPECT_TRUE(tree(folder, "cp/" + e.path().filename().string()) == source) << e.path() << " is a partial copy";

    auto text = folder.read(".tolvo-server/properties.json");
    EXPECT_TRUE(json::valid(text)) << "properties.json is not valid JSON";
    auto [props, err] = decodeProperties(text);
    ASSERT_FALSE(err) << err.text();
    for (int i = 0; i < patchedFiles; i++) {
        auto key = "pp/p" + std::to_string(i) + ".txt";
        ASSERT_TRUE(props.count(key)) << key << " lost its property";
        const auto& note = (*props.at(key))[0].InnerXML;
        EXPECT_TRUE(note.starts_with("v") && note.ends_with(std::string(20000, 'x'))) << key << " holds a torn value";
    }
    // A moved file's property travels with it, however the kill cut the move.
    for (int i = 0; i < movedFiles; i++) {
        auto m = "m" + std::to_string(i) + ".bin";
        auto key = (folder.exists("mv/a/" + m) ? "mv/a/" : "mv/b/") + m;
        ASSERT_TRUE(props.count(key)) << key << " lost its property";
        EXPECT_EQ((*props.at(key))[0].InnerXML, "mark-" + m);
    }
    for (const auto& [key, list] : props) EXPECT_TRUE(folder.exists(key)) << key << " keeps properties of a missing path";
}

TEST(crash, killDuringChangesLeavesWholeFilesAfterRestart) {
    testing::hostedFolder folder;
    seedKillScenario(folder);
    auto s = std::make_unique<server>(folder.path);
    ASSERT_TRUE(s->listening()) << s->firstLine;
    for (int i = 0; i < patchedFiles; i++)
        ASSERT_EQ(statusOf(s->call("PROPPATCH", "pp/p" + std::to_string(i) + ".txt",
                                   proppatch("v" + std::string(20000, 'x')))), 207);
    for (int i = 0; i < movedFiles; i++) {
        auto m = "m" + std::to_string(i) + ".bin";
        ASSERT_EQ(statusOf(s->call("PROPPATCH", "mv/a/" + m, proppatch("mark-" + m))), 207);
    }
    // Each round kills the server at a different point of the running changes.
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        connection slow(s->port);   // an upload that never finishes
        ASSERT_TRUE(slow.send(request("PUT", "up/slow.bin", generation(uploadFiles, round).substr(0, 200000), "",
                                      std::int64_t(uploadBytes))));
        ASSERT_TRUE(waitUntil([&] { return !folder.stageEntries().empty(); }, 10s));
        {
            std::atomic<bool> stop = false;
            load running(s->port, round, stop);
            bool ran = waitUntil([&] { return running.allRan(round * 2); }, 30s);
            ::kill(s->proc->pid, SIGKILL);
            stop = true;
            EXPECT_TRUE(ran) << "not every kind of change ran before the kill";
        }
        EXPECT_EQ(s->proc->wait(10s), 128 + SIGKILL);
        EXPECT_FALSE(folder.stageEntries().empty()) << "the kill left no stage entry to sweep";
        s = std::make_unique<server>(folder.path);
        ASSERT_TRUE(s->listening()) << "restart after the kill failed: " << s->firstLine;
        checkAfterCrash(folder);
    }
    EXPECT_EQ(statusOf(s->call("PUT", "up/f0.bin", generation(0, 7))), 204) << "the restarted server does not serve";
    EXPECT_EQ(s->stop(), 0);
}

// smallDisk is a tmpfs of a few megabytes, unmounted at the end.
class smallDisk {
public:
    testing::tempDir base;
    std::string path = base.at("disk");
    std::string failure;   // why it could not be mounted; empty when mounted
    explicit smallDisk(std::string_view size) {
        fs::create_directory(path);
#ifdef __linux__
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::string(size)).c_str()) != 0)
            failure = std::strerror(errno);
#else
        failure = "tmpfs " + std::string(size) + " is a Linux mount";
#endif
    }
    ~smallDisk() {
#ifdef __linux__
        if (failure.empty()) ::umount2(path.c_str(), MNT_DETACH);
#endif
    }
    std::uint64_t freeBytes() const {
        struct statvfs v{};
        ::statvfs(path.c_str(), &v);
        return std::uint64_t(v.f_bavail) * v.f_frsize;
    }
    // fill writes a file that takes all the space left.
    void fill(const std::string& name) const {
        std::ofstream f(path + "/" + name, std::ios::binary);
        std::string block(1 << 16, 'z');
        for (int i = 0; i < 1024 && f; i++) f.write(block.data(), std::streamsize(block.size()));
    }
};

TEST(crash, fullDiskFailsChangesAndKeepsServing) {
    smallDisk disk("8m");
    if (!disk.failure.empty()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.failure;
    fs::create_directory(disk.path + "/.tolvo-server");
    std::ofstream(disk.path + "/.tolvo-server/volume") << testing::testVolumeID;
    auto keep = noise("keep", 2 << 20, 11);
    std::ofstream(disk.path + "/keep.bin", std::ios::binary) << keep;
    auto read = [&](const std::string& name) {
        std::ifstream f(disk.path + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    auto stages = [&] {
        int n = 0;
        for (auto& e : fs::directory_iterator(disk.path + "/.tolvo-server"))
            n += e.path().filename().string().starts_with("upload-");
        return n;
    };
    server s(disk.path);
    ASSERT_TRUE(s.listening()) << s.firstLine;
    ASSERT_EQ(statusOf(s.call("PROPPATCH", "keep.bin", proppatch("before"))), 207);
    auto props = read(".tolvo-server/properties.json");
    auto roomy = disk.freeBytes();

    auto big = noise("big", 12 << 20, 12);   // more than the disk holds
    for (std::string name : {"keep.bin", "new.bin"}) {
        SCOPED_TRACE("PUT " + name);
        auto got = s.call("PUT", name, big);
        EXPECT_EQ(statusOf(got), 507) << got.substr(0, 300);
        EXPECT_EQ(stages(), 0);
        EXPECT_EQ(disk.freeBytes(), roomy) << "the failed upload still takes space";
    }
    EXPECT_TRUE(read("keep.bin") == keep);
    EXPECT_FALSE(fs::exists(disk.path + "/new.bin"));

    // With the disk full to the last block, no change may claim success.
    disk.fill("filler");
    auto patch = s.call("PROPPATCH", "keep.bin", proppatch(std::string(30000, 'a')));
    EXPECT_EQ(statusOf(patch), 507) << patch.substr(0, 400);
    auto small = s.call("PUT", "keep.bin", "tiny");
    EXPECT_EQ(statusOf(small), 507) << small.substr(0, 300);
    auto copy = s.call("COPY", "keep.bin", "", "Destination: /dav/copy.bin\r\n");
    EXPECT_EQ(statusOf(copy), 507) << copy.substr(0, 300);
    EXPECT_EQ(read(".tolvo-server/properties.json"), props);
    EXPECT_FALSE(fs::exists(disk.path + "/copy.bin"));
    EXPECT_EQ(stages(), 0);

    fs::remove(disk.path + "/filler");
    auto got = s.call("GET", "keep.bin");
    EXPECT_EQ(statusOf(got), 200);
    EXPECT_TRUE(bodyOf(got) == keep);
    EXPECT_EQ(statusOf(s.call("PUT", "after.txt", "room again")), 201);
    EXPECT_EQ(read("after.txt"), "room again");
    EXPECT_EQ(s.stop(), 0);
}

// The crash points of a change whose store updates follow its rename: each case leaves
// the tree, the stores and the intent record as a crash at that point would, starts
// the real server on them and checks what the start made of it.
namespace recovery {

using notes = std::map<std::string, std::string>;   // path key -> the note property

void writeNotes(const testing::hostedFolder& f, const notes& n) {
    propertyMap m;
    for (const auto& [key, note] : n)
        m[key] = std::make_shared<const propertyList>(propertyList{{{"urn:example:crash", "note"}, "", note}});
    f.write(".tolvo-server/properties.json", encodeProperties(m).value);
}

notes readNotes(const testing::hostedFolder& f) {
    notes out;
    if (!f.exists(".tolvo-server/properties.json")) return out;
    auto [m, err] = decodeProperties(f.read(".tolvo-server/properties.json"));
    EXPECT_FALSE(err);
    for (const auto& [key, list] : m) out[key] = list->empty() ? "" : list->front().InnerXML;
    return out;
}

std::string entryJSON(const std::string& id, const std::string& path) {
    return "{\"id\":\"" + id + "\",\"path\":\"" + path + "\",\"name\":\"" + path.substr(path.rfind('/') + 1) +
           "\",\"size\":1,\"deletedAt\":\"2026-01-02T03:04:05Z\"}";
}

void writeTrash(const testing::hostedFolder& f, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = "{\"collections\":{},\"rundowns\":{},\"trash\":{";
    for (std::size_t i = 0; i < entries.size(); i++)
        text += (i ? "," : "") + ("\"" + entries[i].first + "\":" + entryJSON(entries[i].first, entries[i].second));
    f.write(".tolvo-server/library.json", text + "}}");
}

std::vector<std::string> trashIDs(const testing::hostedFolder& f) {
    std::vector<std::string> out;
    if (!f.exists(".tolvo-server/library.json")) return out;
    auto v = json::parse(f.read(".tolvo-server/library.json")).value;
    if (auto trash = v.find("trash"))
        for (const auto& [key, e] : trash->members) out.push_back(key);
    return out;
}

std::uint64_t inodeOf(const testing::hostedFolder& f, const std::string& rel) {
    struct stat st{};
    EXPECT_EQ(::stat(f.at(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
}

// storedRecord is an intent record in the form the server has always written, so that
// records a server of any age left behind are seen to settle.
struct storedRecord {
    std::string Op, From, To, Stage;
    std::uint64_t Inode = 0;
    json::raw Properties, Entry;
    template <class V>
    void fields(V& v) {
        v("op", Op);
        v("from", From);
        v("to", To);
        v("stage", Stage, json::omitEmpty);
        v("inode", Inode);
        v("properties", Properties, json::omitEmpty);
        v("entry", Entry, json::omitEmpty);
    }
};

// record writes an intent record as a running change would have left it.
void record(const testing::hostedFolder& f, std::string op, std::string from, std::string to, std::uint64_t inode,
            const notes& carried = {}, std::string entry = "", std::string stage = "") {
    propertyMap m;
    for (const auto& [rel, note] : carried)
        m[rel] = std::make_shared<const propertyList>(propertyList{{{"urn:example:crash", "note"}, "", note}});
    storedRecord in{std::move(op), std::move(from), std::move(to), std::move(stage), inode,
                    json::raw{encodeProperties(m).value}, json::raw{std::move(entry)}};
    f.write(".tolvo-server/intent-" + std::string(32, 'a' + char(inode % 6)), json::encode(in).value);
}

void rename(const testing::hostedFolder& f, const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(f.at(to)).parent_path());
    fs::rename(f.at(from), f.at(to));
}

constexpr std::string_view id = "0123456789abcdef0123456789abcdef";
const std::string trashed = ".tolvo-server/trash/" + std::string(id);
const std::string stage = ".tolvo-server/upload-" + std::string(32, 'e');

}  // namespace recovery

TEST(crash, startSettlesEveryCrashPoint) {
    using namespace recovery;
    using folder = const testing::hostedFolder&;
    struct crashCase {
        std::string name;
        std::function<void(folder)> leave;   // the files exist; this cuts the change
        notes want;
        std::vector<std::string> present, absent, trash;
    };
    const std::string tid(id);
    crashCase cases[] = {
        {"move cut before its rename", [](folder f) { record(f, "move", "a.txt", "b.txt", inodeOf(f, "a.txt"), {{"", "A"}}); },
         {{"a.txt", "A"}, {"keep.txt", "K"}}, {"a.txt"}, {"b.txt"}, {}},
        {"move cut after its rename", [](folder f) {
             record(f, "move", "a.txt", "b.txt", inodeOf(f, "a.txt"), {{"", "A"}});
             rename(f, "a.txt", "b.txt");
         }, {{"b.txt", "A"}, {"keep.txt", "K"}}, {"b.txt"}, {"a.txt"}, {}},
        {"move onto a file with properties, cut after its rename", [](folder f) {
             f.write("b.txt", "b");
             writeNotes(f, {{"a.txt", "A"}, {"b.txt", "B"}, {"keep.txt", "K"}});
             record(f, "move", "a.txt", "b.txt", inodeOf(f, "a.txt"), {{"", "A"}});
             rename(f, "a.txt", "b.txt");
         }, {{"b.txt", "A"}, {"keep.txt", "K"}}, {"b.txt"}, {"a.txt"}, {}},
        {"move of a folder, store already persisted", [](folder f) {
             f.write("d/x/y.txt", "y");
             writeNotes(f, {{"d", "D"}, {"d/x/y.txt", "Y"}, {"keep.txt", "K"}});
             record(f, "move", "d", "e", inodeOf(f, "d"), {{"", "D"}, {"/x/y.txt", "Y"}});
             rename(f, "d", "e");
             writeNotes(f, {{"a.txt", "A"}, {"e", "D"}, {"e/x/y.txt", "Y"}, {"keep.txt", "K"}});
         }, {{"a.txt", "A"}, {"e", "D"}, {"e/x/y.txt", "Y"}, {"keep.txt", "K"}}, {"e/x/y.txt"}, {"d"}, {}},
        {"copy cut before its rename", [](folder f) {
             f.write(stage, "copy");
             record(f, "copy", "a.txt", "c.txt", inodeOf(f, stage), {{"", "A"}}, "", stage);
         }, {{"a.txt", "A"}, {"keep.txt", "K"}}, {"a.txt"}, {"c.txt", stage}, {}},
        {"copy cut after its rename", [](folder f) {
             f.write(stage, "copy");
             record(f, "copy", "a.txt", "c.txt", inodeOf(f, stage), {{"", "A"}}, "", stage);
             rename(f, stage, "c.txt");
         }, {{"a.txt", "A"}, {"c.txt", "A"}, {"keep.txt", "K"}}, {"a.txt", "c.txt"}, {stage}, {}},
        {"trash cut before its rename", [tid](folder f) {
             record(f, "trash", "a.txt", trashed, inodeOf(f, "a.txt"), {{"", "A"}}, entryJSON(tid, "a.txt"));
         }, {{"a.txt", "A"}, {"keep.txt", "K"}}, {"a.txt"}, {trashed}, {}},
        {"trash cut after its rename", [tid](folder f) {
             record(f, "trash", "a.txt", trashed, inodeOf(f, "a.txt"), {{"", "A"}}, entryJSON(tid, "a.txt"));
             rename(f, "a.txt", trashed);
         }, {{trashed, "A"}, {"keep.txt", "K"}}, {trashed}, {"a.txt"}, {tid}},
        {"restore cut after its rename", [tid](folder f) {
             rename(f, "a.txt", trashed);
             writeNotes(f, {{trashed, "A"}, {"keep.txt", "K"}});
             writeTrash(f, {{tid, "a.txt"}});
             record(f, "restore", trashed, "a.txt", inodeOf(f, trashed), {{"", "A"}}, entryJSON(tid, "a.txt"));
             rename(f, trashed, "a.txt");
         }, {{"a.txt", "A"}, {"keep.txt", "K"}}, {"a.txt"}, {trashed}, {}},
        {"delete for good cut after its rename", [tid](folder f) {
             rename(f, "a.txt", trashed);
             writeNotes(f, {{trashed, "A"}, {"keep.txt", "K"}});
             writeTrash(f, {{tid, "a.txt"}});
             record(f, "purge", trashed, stage, inodeOf(f, trashed), {}, entryJSON(tid, "a.txt"));
             rename(f, trashed, stage);
         }, {{"keep.txt", "K"}}, {}, {trashed, stage, "a.txt"}, {}},
        {"torn record", [](folder f) { f.write(".tolvo-server/intent-" + std::string(32, 'f'), "{\"op\":\"mo"); },
         {{"a.txt", "A"}, {"keep.txt", "K"}}, {"a.txt"}, {}, {}},
        {"delete of a folder cut half-way, trash kept", [tid](folder f) {
             f.write("big/b.txt", "b");
             f.write(trashed, "t");
             writeTrash(f, {{tid, "old.txt"}});
             writeNotes(f, {{"a.txt", "A"}, {"big", "G"}, {"big/a.txt", "gone"}, {"big/b.txt", "B"},
                            {"big/sub/c.txt", "gone"}, {trashed, "T"}, {"keep.txt", "K"}, {"missing.txt", "gone"}});
         }, {{"a.txt", "A"}, {"big", "G"}, {"big/b.txt", "B"}, {trashed, "T"}, {"keep.txt", "K"}}, {"big/b.txt"}, {},
         {tid}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::hostedFolder f;
        f.write("a.txt", "a");
        f.write("keep.txt", "k");
        writeNotes(f, {{"a.txt", "A"}, {"keep.txt", "K"}});
        tc.leave(f);
        {
            server s(f.path);
            ASSERT_TRUE(s.listening()) << s.firstLine;
            EXPECT_EQ(s.stop(), 0);
        }
        EXPECT_EQ(readNotes(f), tc.want);
        EXPECT_EQ(trashIDs(f), tc.trash);
        for (const auto& p : tc.present) EXPECT_TRUE(f.exists(p)) << p;
        for (const auto& p : tc.absent) EXPECT_FALSE(f.exists(p)) << p;
        for (auto& e : fs::directory_iterator(f.at(".tolvo-server")))
            EXPECT_FALSE(e.path().filename().string().starts_with("intent-")) << "a record outlived the start";
    }
}

// After a delete cut half-way, a new file at a deleted path starts without the old
// file's properties, and a cut-off move leaves the properties with the file.
TEST(crash, newFileAtCutOffDeletePathHasNoOldProperties) {
    using namespace recovery;
    testing::hostedFolder f;
    f.write("big/b.txt", "b");
    f.write("m.txt", "m");
    writeNotes(f, {{"big/a.txt", "old secret"}, {"big/b.txt", "B"}, {"m.txt", "M"}});
    record(f, "move", "m.txt", "n.txt", inodeOf(f, "m.txt"), {{"", "M"}});
    rename(f, "m.txt", "n.txt");
    server s(f.path);
    ASSERT_TRUE(s.listening()) << s.firstLine;
    ASSERT_EQ(statusOf(s.call("PUT", "big/a.txt", "new")), 201);
    auto find = [&](const std::string& path) {
        return s.call("PROPFIND", path, "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
                      "Depth: 0\r\n");
    };
    EXPECT_EQ(find("big/a.txt").find("old secret"), std::string::npos);
    EXPECT_NE(find("n.txt").find(">M</"), std::string::npos) << find("n.txt");
    EXPECT_EQ(s.stop(), 0);
}

// While another process swaps the uploads' folder for a link to it and back, an upload
// answered as written is there, and none that was written is answered 500: the commit
// renames and flushes through the folder it opened once, which the swap cannot redirect.
TEST(crash, swappedFolderNeverFailsAWrittenUpload) {
    testing::hostedFolder f;
    f.mkdir("d");
    server s(f.path);
    ASSERT_TRUE(s.listening()) << s.firstLine;
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        auto d = f.at("d"), real = f.at("d.real");
        for (int i = 0; i < 1000000 && !stop; i++) {
            if (::rename(d.c_str(), real.c_str()) != 0) break;
            ::symlink("d.real", d.c_str());
            std::this_thread::yield();
            ::unlink(d.c_str());
            ::rename(real.c_str(), d.c_str());
            // Mostly in place, so that uploads get through and their commits meet the swaps.
            std::this_thread::sleep_for(200us);
        }
    });
    // Each client goes on until 50 of its uploads got through: on a busy machine the swapper
    // may sit for a while with the link in place, and every upload then fails at once.
    constexpr int threads = 8, wantWritten = 50, maxTries = 1500;
    std::vector<std::vector<int>> statuses(threads);
    std::vector<std::thread> clients;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int t = 0; t < threads; t++)
        clients.emplace_back([&, t] {
            int through = 0;
            for (int i = 0; i < maxTries && through < wantWritten && std::chrono::steady_clock::now() < deadline; i++) {
                auto name = "d/f" + std::to_string(t) + "-" + std::to_string(i);
                statuses[t].push_back(statusOf(s.call("PUT", name, name)));
                through += statuses[t].back() == 201;
            }
        });
    for (auto& c : clients) c.join();
    stop = true;
    swapper.join();
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(f.at("d")))) << "the swap did not end with the folder back";
    int written = 0, failed = 0;
    for (int t = 0; t < threads; t++)
        for (std::size_t i = 0; i < statuses[t].size(); i++) {
            auto name = "d/f" + std::to_string(t) + "-" + std::to_string(i);
            bool there = f.exists(name) && f.read(name) == name;
            int status = statuses[t][i];
            if (status == 201 || status == 204) {
                EXPECT_TRUE(there) << name << " answered " << status << " but not written";
                written++;
            }
            if (status >= 500 && there) failed++;
        }
    EXPECT_EQ(failed, 0) << "uploads answered 5xx although written";
    EXPECT_GT(written, 0) << "no upload got through the swaps";
    EXPECT_EQ(s.stop(), 0);
}

// A kill in the middle of a folder DELETE leaves the whole folder or none of it after
// the restart, and a folder that went leaves no properties for a new file there.
TEST(crash, killDuringFolderDeleteLeavesAllOrNothing) {
    constexpr int files = 3000;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing::hostedFolder f;
        for (int i = 0; i < files; i++) f.write("big/f" + std::to_string(i), "x");
        auto left = [&] {
            std::error_code ec;
            auto it = fs::directory_iterator(f.at("big"), ec);
            return ec ? 0 : int(std::distance(it, fs::directory_iterator()));
        };
        {
            server s(f.path);
            ASSERT_TRUE(s.listening()) << s.firstLine;
            ASSERT_EQ(statusOf(s.call("PROPPATCH", "big/f0", proppatch("kept"))), 207);
            std::thread del([&] { s.call("DELETE", "big"); });
            // The kill lands once the removal has begun: an entry has gone, or the folder.
            EXPECT_TRUE(waitUntil([&] { return left() < files; }, 20s));
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));   // a little further each round
            ::kill(s.proc->pid, SIGKILL);
            del.join();
            EXPECT_EQ(s.proc->wait(10s), 128 + SIGKILL);
        }
        server again(f.path);
        ASSERT_TRUE(again.listening()) << again.firstLine;
        int n = left();
        EXPECT_TRUE(n == files || n == 0) << n << " of " << files << " files left";
        auto find = [&] { return again.call("PROPFIND", "big/f0", "", "Depth: 0\r\n"); };
        if (n == 0) {
            ASSERT_EQ(statusOf(again.call("MKCOL", "big")), 201);
            ASSERT_EQ(statusOf(again.call("PUT", "big/f0", "new")), 201);
            EXPECT_EQ(find().find("kept"), std::string::npos) << "the new file shows the old one's properties";
        } else {
            EXPECT_NE(find().find("kept"), std::string::npos) << "the folder kept its files but lost their properties";
        }
        EXPECT_TRUE(f.stageEntries().empty());
        EXPECT_EQ(again.stop(), 0);
    }
}

}  // namespace
}  // namespace tolvo
