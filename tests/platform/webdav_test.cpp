#include "platform/webdav.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include "platform/webdav_internal.h"
#include "tests/platform/http_testing.h"

namespace tolvo::webdav {
namespace {

// memFS is an in-memory tree that logs its calls and fails chosen ones.
class memFS final : public FileSystem {
public:
    struct node {
        bool dir = false;
        std::string data;
        std::int64_t mtimeNanos = 1000000000;
        unsigned perm = 0644;
        std::map<XMLName, Property> props = {};
    };
    std::map<std::string, node> nodes{{"/", node{true, {}}}};
    std::map<std::pair<std::string, std::string>, error> failures;   // {op, name}
    std::vector<std::string> log;
    bool withProps = true;

    error failure(std::string_view op, std::string_view name) {
        log.push_back(std::string(op) + " " + std::string(name));
        auto it = failures.find({std::string(op), std::string(name)});
        return it == failures.end() ? error() : it->second;
    }
    static std::string parentOf(std::string_view name) {
        auto slash = name.rfind('/');
        return slash == 0 ? "/" : std::string(name.substr(0, slash));
    }
    FileInfo info(const std::string& name) const {
        const auto& n = nodes.at(name);
        auto base = name == "/" ? std::string("/") : name.substr(name.rfind('/') + 1);
        return {base, std::int64_t(n.data.size()), (n.dir ? S_IFDIR : S_IFREG) | n.perm, n.mtimeNanos};
    }
    void addFile(const std::string& name, std::string data) { nodes[name] = node{false, std::move(data)}; }
    void addDir(const std::string& name) { nodes[name] = node{true, {}}; }

    error Mkdir(const context&, std::string_view name, unsigned perm) override {
        if (auto err = failure("Mkdir", name)) return err;
        if (nodes.count(std::string(name))) return errExist;
        auto p = nodes.find(parentOf(name));
        if (p == nodes.end() || !p->second.dir) return errNotExist;
        nodes[std::string(name)] = node{true, {}, 1000000000, perm};
        return {};
    }
    result<std::unique_ptr<File>> OpenFile(const context&, std::string_view name, int flags, unsigned perm) override;
    error RemoveAll(const context&, std::string_view name) override {
        if (auto err = failure("RemoveAll", name)) return err;
        std::string n(name);
        std::erase_if(nodes, [&](const auto& kv) { return kv.first == n || kv.first.rfind(n + "/", 0) == 0; });
        return {};
    }
    error Rename(const context&, std::string_view oldName, std::string_view newName) override {
        if (auto err = failure("Rename", oldName)) return err;
        std::string o(oldName), n(newName);
        if (!nodes.count(o)) return errNotExist;
        if (!nodes.count(parentOf(n))) return errNotExist;
        std::map<std::string, node> moved;
        for (auto it = nodes.begin(); it != nodes.end();) {
            if (it->first == o || it->first.rfind(o + "/", 0) == 0) {
                moved[n + it->first.substr(o.size())] = std::move(it->second);
                it = nodes.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [k, v] : moved) nodes[k] = std::move(v);
        return {};
    }
    result<FileInfo> Stat(const context&, std::string_view name) override {
        if (auto err = failure("Stat", name)) return {{}, err};
        if (!nodes.count(std::string(name))) return {{}, errNotExist};
        return {info(std::string(name)), {}};
    }
};

class memFile : public File {
public:
    memFile(memFS& fs, std::string name) : fs(fs), name(std::move(name)) {}
    memFS& fs;
    std::string name;
    std::int64_t pos = 0;
    bool listed = false;

    memFS::node& n() { return fs.nodes.at(name); }
    ioResult Read(std::span<char> buf) override {
        if (auto err = fs.failure("Read", name)) return {0, err};
        auto& d = n().data;
        if (pos >= std::int64_t(d.size())) return {0, errEOF};
        auto k = std::min(buf.size(), d.size() - std::size_t(pos));
        std::copy_n(d.data() + pos, k, buf.data());
        pos += std::int64_t(k);
        return {k, {}};
    }
    ioResult Write(std::span<const char> buf) override {
        if (auto err = fs.failure("Write", name)) return {0, err};
        auto& d = n().data;
        if (d.size() < std::size_t(pos) + buf.size()) d.resize(std::size_t(pos) + buf.size());
        std::copy(buf.begin(), buf.end(), d.begin() + pos);
        pos += std::int64_t(buf.size());
        n().mtimeNanos += 1;
        return {buf.size(), {}};
    }
    result<std::int64_t> Seek(std::int64_t off, int whence) override {
        std::int64_t base = whence == 0 ? 0 : whence == 1 ? pos : std::int64_t(n().data.size());
        pos = base + off;
        return {pos, {}};
    }
    result<FileInfo> Stat() override {
        if (auto err = fs.failure("file.Stat", name)) return {{}, err};
        return {fs.info(name), {}};
    }
    error Close() override { return fs.failure("Close", name); }
    std::vector<std::string> children() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : fs.nodes)
            if (k != "/" && k != name && memFS::parentOf(k) == name) out.push_back(k);
        return out;
    }
    result<std::vector<FileInfo>> Readdir(int) override {
        if (auto err = fs.failure("Readdir", name)) return {{}, err};
        std::vector<FileInfo> out;
        for (const auto& k : children()) out.push_back(fs.info(k));
        return {out, {}};
    }
    // The children in name order; "Next" failures name the child they strike.
    struct listing final : Listing {
        memFS& fs;
        std::vector<std::string> names;
        std::size_t next = 0;
        bool withProps;
        listing(memFS& fs, std::vector<std::string> names, bool withProps)
            : fs(fs), names(std::move(names)), withProps(withProps) {}
        result<Child> Next() override {
            if (next == names.size()) return {{}, errEOF};
            const auto& n = names[next++];
            if (auto err = fs.failure("Next", n)) return {{}, err};
            if (!fs.nodes.count(n)) return {{}, errNotExist};
            return {{fs.info(n), withProps ? fs.nodes.at(n).props : std::map<XMLName, Property>{}}, {}};
        }
    };
    result<std::unique_ptr<Listing>> List() override {
        if (auto err = fs.failure("List", name)) return {{}, err};
        auto names = children();
        std::sort(names.begin(), names.end());
        return {std::make_unique<listing>(fs, std::move(names), fs.withProps), {}};
    }
};

class propFile final : public memFile, public DeadPropsHolder {
public:
    using memFile::memFile;
    result<std::map<XMLName, Property>> DeadProps() override {
        if (auto err = fs.failure("DeadProps", name)) return {{}, err};
        return {n().props, {}};
    }
    result<std::vector<Propstat>> Patch(const std::vector<Proppatch>& patches) override {
        if (auto err = fs.failure("Patch", name)) return {{}, err};
        Propstat ok{{}, 200, {}, {}};
        for (const auto& p : patches)
            for (const auto& prop : p.Props) {
                if (p.Remove) n().props.erase(prop.XMLName);
                else n().props[prop.XMLName] = prop;
                ok.Props.push_back({prop.XMLName, "", ""});
            }
        return {{ok}, {}};
    }
};

result<std::unique_ptr<File>> memFS::OpenFile(const context&, std::string_view name, int flags, unsigned perm) {
    if (auto err = failure("OpenFile", name)) return {{}, err};
    std::string n(name);
    auto it = nodes.find(n);
    if (it == nodes.end()) {
        if (!(flags & O_CREAT)) return {{}, errNotExist};
        auto p = nodes.find(parentOf(n));
        if (p == nodes.end() || !p->second.dir) return {{}, errNotExist};
        nodes[n] = node{false, {}, 1000000000, perm};
    } else if (it->second.dir && (flags & O_ACCMODE) != O_RDONLY) {
        return {{}, newError("is a directory")};
    } else if (flags & O_TRUNC) {
        it->second.data.clear();
    }
    if (withProps) return {std::make_unique<propFile>(*this, n), {}};
    return {std::make_unique<memFile>(*this, n), {}};
}

// fixture holds a tree, a lock system and a handler under "/dav".
struct fixture {
    memFS fs;
    std::unique_ptr<LockSystem> ls = newMemLS();
    handler h{"/dav", &fs, ls.get()};

    http::recorder send(std::string method, std::string target, std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto r = http::makeRequest(std::move(method), std::move(target), std::move(body));
        for (auto& [k, v] : headers) r.headers.set(k, v);
        http::recorder w;
        h.serve(w, r);
        return w;
    }
    std::string lock(const std::string& target, std::string_view scope = "exclusive", std::string depth = "infinity") {
        auto w = send("LOCK", target,
                      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + std::string(scope) +
                          "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>",
                      {{"Depth", depth}, {"Timeout", "Second-100"}});
        auto t = std::string(w.headers.get("Lock-Token"));
        if (w.status != 200 && w.status != 201) return "status " + std::to_string(w.status);
        return t.size() > 2 ? t.substr(1, t.size() - 2) : t;
    }
};

TEST(webdav, optionsAllowFitsTheResource) {
    fixture f;
    f.fs.addFile("/a.txt", "x");
    f.fs.addDir("/d");
    struct { std::string target; bool get, put, propfind; } cases[] = {
        {"/dav/missing", false, true, false}, {"/dav/a.txt", true, true, true}, {"/dav/d/", false, false, true},
        {"/dav/", false, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        auto w = f.send("OPTIONS", tc.target);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.headers.get("DAV"), "1, 2");
        EXPECT_EQ(w.headers.get("MS-Author-Via"), "DAV");
        auto allow = std::string(w.headers.get("Allow"));
        EXPECT_EQ(allow.find("GET") != std::string::npos, tc.get);
        EXPECT_EQ(allow.find("PUT") != std::string::npos, tc.put);
        EXPECT_EQ(allow.find("PROPFIND") != std::string::npos, tc.propfind);
    }
    EXPECT_EQ(f.send("OPTIONS", "/other/x").status, 404);
}

TEST(webdav, putThenGetAndHead) {
    fixture f;
    auto put = f.send("PUT", "/dav/clip.mp4", "0123456789abcdef");
    EXPECT_EQ(put.status, 201);
    const auto& n = f.fs.nodes.at("/clip.mp4");
    EXPECT_EQ(n.data, "0123456789abcdef");
    EXPECT_EQ(put.headers.get("ETag"), etagOf(f.fs.info("/clip.mp4")));
    auto get = f.send("GET", "/dav/clip.mp4");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "0123456789abcdef");
    EXPECT_EQ(get.headers.get("Content-Type"), "video/mp4");
    EXPECT_EQ(get.headers.get("Content-Length"), "16");
    EXPECT_EQ(get.headers.get("ETag"), put.headers.get("ETag"));
    auto head = f.send("HEAD", "/dav/clip.mp4");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.get("Content-Length"), "16");
    auto range = f.send("GET", "/dav/clip.mp4", "", {{"Range", "bytes=2-4"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "234");
    // The open order of the method table: OpenFile, copy, Stat, Close.
    f.fs.log.clear();
    f.send("PUT", "/dav/b.bin", "x");
    EXPECT_EQ(f.fs.log, (std::vector<std::string>{"OpenFile /b.bin", "Write /b.bin", "file.Stat /b.bin", "Close /b.bin"}));
}

TEST(webdav, etagIsHexTimeThenHexSize) {
    FileInfo fi{"a", 16, S_IFREG, 1000000000};
    EXPECT_EQ(etagOf(fi), "\"3b9aca0010\"");
    fi.size = 0;
    fi.mtimeNanos = 0;
    EXPECT_EQ(etagOf(fi), "\"00\"");
}

// Each row injects one failure and expects the status of the method table.
TEST(webdav, errorKindsBecomeStatuses) {
    error notExist = errNotExist, other = newError("disk on fire"), perm = errPermission;
    error full = wrapError("could not write", sysError("write", "/n.txt", ENOSPC));
    struct row {
        std::string method, target, op, failName;
        error err;
        int want;
        std::vector<std::pair<std::string, std::string>> headers = {};
        std::string body = {};
    } rows[] = {
        {"GET", "/dav/f.txt", "OpenFile", "/f.txt", other, 404},
        {"GET", "/dav/f.txt", "file.Stat", "/f.txt", perm, 404},
        {"GET", "/dav/d", "", "", {}, 405},
        {"PUT", "/dav/n.txt", "OpenFile", "/n.txt", notExist, 409},
        {"PUT", "/dav/n.txt", "OpenFile", "/n.txt", other, 404},
        {"PUT", "/dav/n.txt", "Write", "/n.txt", other, 405, {}, "body"},
        {"PUT", "/dav/n.txt", "file.Stat", "/n.txt", other, 405},
        {"PUT", "/dav/n.txt", "Close", "/n.txt", other, 405},
        {"PUT", "/dav/n.txt", "Write", "/n.txt", full, 507, {}, "body"},
        {"PUT", "/dav/n.txt", "Close", "/n.txt", full, 507},
        {"PUT", "/dav/nope/n.txt", "", "", {}, 409},
        {"MKCOL", "/dav/m", "Mkdir", "/m", notExist, 409},
        {"MKCOL", "/dav/m", "Mkdir", "/m", other, 405},
        {"MKCOL", "/dav/m", "Mkdir", "/m", full, 507},
        {"MKCOL", "/dav/d", "", "", {}, 405},
        {"MKCOL", "/dav/m", "", "", {}, 201},
        {"DELETE", "/dav/f.txt", "Stat", "/f.txt", notExist, 404},
        {"DELETE", "/dav/f.txt", "Stat", "/f.txt", other, 405},
        {"DELETE", "/dav/f.txt", "RemoveAll", "/f.txt", other, 405},
        {"DELETE", "/dav/f.txt", "", "", {}, 204},
        {"PROPFIND", "/dav/f.txt", "Stat", "/f.txt", notExist, 404, {{"Depth", "0"}}},
        {"PROPFIND", "/dav/f.txt", "Stat", "/f.txt", perm, 405, {{"Depth", "0"}}},
        {"PROPFIND", "/dav/d", "Next", "/d/x.txt", other, 500, {{"Depth", "1"}}},
        {"PROPFIND", "/dav/d", "List", "/d", other, 500, {{"Depth", "1"}}},
        {"PROPPATCH", "/dav/f.txt", "Stat", "/f.txt", notExist, 404, {}, "<propertyupdate xmlns='DAV:'><set><prop><x xmlns='u'>1</x></prop></set></propertyupdate>"},
        {"PROPPATCH", "/dav/f.txt", "Stat", "/f.txt", other, 405, {}, "<propertyupdate xmlns='DAV:'><set><prop><x xmlns='u'>1</x></prop></set></propertyupdate>"},
        {"PROPPATCH", "/dav/f.txt", "OpenFile", "/f.txt", other, 500, {}, "<propertyupdate xmlns='DAV:'><set><prop><x xmlns='u'>1</x></prop></set></propertyupdate>"},
        {"PROPPATCH", "/dav/f.txt", "Patch", "/f.txt", other, 500, {}, "<propertyupdate xmlns='DAV:'><set><prop><x xmlns='u'>1</x></prop></set></propertyupdate>"},
        {"PROPPATCH", "/dav/f.txt", "Patch", "/f.txt", full, 507, {}, "<propertyupdate xmlns='DAV:'><set><prop><x xmlns='u'>1</x></prop></set></propertyupdate>"},
        {"MOVE", "/dav/f.txt", "Stat", "/g.txt", other, 403, {{"Destination", "/dav/g.txt"}}},
        {"MOVE", "/dav/f.txt", "RemoveAll", "/e.txt", other, 403, {{"Destination", "/dav/e.txt"}}},
        {"MOVE", "/dav/f.txt", "Rename", "/f.txt", other, 403, {{"Destination", "/dav/g.txt"}}},
        {"MOVE", "/dav/f.txt", "Rename", "/f.txt", notExist, 409, {{"Destination", "/dav/g.txt"}}},
        {"MOVE", "/dav/f.txt", "", "", {}, 409, {{"Destination", "/dav/nope/g.txt"}}},
        {"MOVE", "/dav/f.txt", "", "", {}, 412, {{"Destination", "/dav/e.txt"}, {"Overwrite", "F"}}},
        {"MOVE", "/dav/f.txt", "", "", {}, 201, {{"Destination", "/dav/g.txt"}}},
        {"MOVE", "/dav/f.txt", "", "", {}, 204, {{"Destination", "/dav/e.txt"}}},
        {"MOVE", "/dav/gone", "", "", {}, 404, {{"Destination", "/dav/e.txt"}}},
        {"COPY", "/dav/f.txt", "OpenFile", "/f.txt", notExist, 404, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "OpenFile", "/f.txt", other, 500, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "Stat", "/g.txt", other, 403, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "OpenFile", "/g.txt", notExist, 409, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "OpenFile", "/g.txt", other, 403, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/d", "Mkdir", "/d2", other, 403, {{"Destination", "/dav/d2"}}},
        {"COPY", "/dav/d", "Readdir", "/d", other, 403, {{"Destination", "/dav/d2"}}},
        {"COPY", "/dav/f.txt", "Read", "/f.txt", other, 500, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "Close", "/g.txt", other, 500, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "Close", "/g.txt", full, 507, {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "", "", {}, 201, {{"Destination", "http://example.com/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "", "", {}, 204, {{"Destination", "/dav/e.txt"}}},
        {"COPY", "/dav/f.txt", "", "", {}, 412, {{"Destination", "/dav/e.txt"}, {"Overwrite", "F"}}},
        {"COPY", "/dav/d", "", "", {}, 400, {{"Destination", "/dav/d2"}, {"Depth", "1"}}},
        {"COPY", "/dav/f.txt", "", "", {}, 502, {{"Destination", "http://elsewhere/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "", "", {}, 403, {{"Destination", "/dav/f.txt"}}},
        {"COPY", "/dav/d", "", "", {}, 403, {{"Destination", "/dav/d/inner"}}},
        {"COPY", "/dav/d/x.txt", "", "", {}, 403, {{"Destination", "/dav/d"}}},
        {"MOVE", "/dav/d/x.txt", "", "", {}, 403, {{"Destination", "/dav/d"}}},
        {"MOVE", "/dav/d", "", "", {}, 403, {{"Destination", "/dav/"}}},
        {"COPY", "/dav/f.txt", "", "", {}, 400, {{"Destination", "/dav/g.txt?x=1"}}},
        {"COPY", "/dav/f.txt", "", "", {}, 400, {{"Destination", "/dav/g.txt"}, {"Overwrite", "t"}}},
        {"LOCK", "/dav/new.txt", "OpenFile", "/new.txt", other, 500, {}, "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>"},
        {"LOCK", "/dav/nope/new.txt", "", "", {}, 409, {}, "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>"},
        {"LOCK", "/dav/new.txt", "", "", {}, 201, {}, "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>"},
        {"LOCK", "/dav/f.txt", "", "", {}, 200, {}, "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>"},
        {"LOCK", "/dav/f.txt", "", "", {}, 400, {{"Depth", "1"}}, "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>"},
        {"LOCK", "/dav/f.txt", "", "", {}, 400, {}, "<lockinfo xmlns='DAV:'><locktype><write/></locktype></lockinfo>"},
        {"UNLOCK", "/dav/f.txt", "", "", {}, 400, {{"Lock-Token", "nonsense"}}},
        {"UNLOCK", "/dav/f.txt", "", "", {}, 409, {{"Lock-Token", "<opaquelocktoken:nope>"}}},
        {"POST", "/dav/f.txt", "", "", {}, 405},
    };
    for (const auto& tc : rows) {
        SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.op + " " + tc.failName);
        fixture f;
        f.fs.addFile("/f.txt", "hello");
        f.fs.addFile("/e.txt", "existing");
        f.fs.addDir("/d");
        f.fs.addFile("/d/x.txt", "x");
        if (!tc.op.empty()) f.fs.failures[{tc.op, tc.failName}] = tc.err;
        auto w = f.send(tc.method, tc.target, tc.body, tc.headers);
        EXPECT_EQ(w.status, tc.want);
        if (tc.want >= 400) {
            EXPECT_TRUE(f.fs.nodes.count("/f.txt") || tc.method == "MOVE");
            EXPECT_TRUE(f.fs.nodes.count("/d/x.txt"));
        }
    }
}

// The server's own trouble is never told as a fact about the files: whichever call of
// whichever method meets it, descriptors or memory running out answer 503 with
// Retry-After, an I/O error 500 and a full disk 507, and nothing changes.
TEST(webdav, ownTroubleAnswersByOneTableInEveryMethod) {
    const std::string patch = "<propertyupdate xmlns='DAV:'><set><prop><x xmlns='u'>1</x></prop></set></propertyupdate>";
    const std::string lockBody = "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>";
    struct site {
        std::string method, target, op, failName;
        std::vector<std::pair<std::string, std::string>> headers = {};
        std::string body = {};
    } sites[] = {
        {"GET", "/dav/f.txt", "OpenFile", "/f.txt"},
        {"GET", "/dav/f.txt", "file.Stat", "/f.txt"},
        {"PUT", "/dav/n.txt", "OpenFile", "/n.txt"},
        {"PUT", "/dav/n.txt", "Write", "/n.txt", {}, "body"},
        {"MKCOL", "/dav/m", "Mkdir", "/m"},
        {"DELETE", "/dav/f.txt", "Stat", "/f.txt"},
        {"DELETE", "/dav/f.txt", "RemoveAll", "/f.txt"},
        {"PROPFIND", "/dav/f.txt", "Stat", "/f.txt", {{"Depth", "0"}}},
        {"PROPFIND", "/dav/f.txt", "OpenFile", "/f.txt", {{"Depth", "0"}}},
        {"PROPFIND", "/dav/d", "OpenFile", "/d", {{"Depth", "1"}}},
        {"PROPFIND", "/dav/d", "file.Stat", "/d", {{"Depth", "1"}}},
        {"PROPFIND", "/dav/d", "DeadProps", "/d", {{"Depth", "1"}}},
        {"PROPFIND", "/dav/d", "List", "/d", {{"Depth", "1"}}},
        {"PROPFIND", "/dav/d", "Next", "/d/x.txt", {{"Depth", "1"}}},
        {"PROPPATCH", "/dav/f.txt", "Stat", "/f.txt", {}, patch},
        {"PROPPATCH", "/dav/f.txt", "OpenFile", "/f.txt", {}, patch},
        {"PROPPATCH", "/dav/f.txt", "Patch", "/f.txt", {}, patch},
        {"MOVE", "/dav/f.txt", "Stat", "/f.txt", {{"Destination", "/dav/g.txt"}}},
        {"MOVE", "/dav/f.txt", "Stat", "/g.txt", {{"Destination", "/dav/g.txt"}}},
        {"MOVE", "/dav/f.txt", "RemoveAll", "/e.txt", {{"Destination", "/dav/e.txt"}}},
        {"MOVE", "/dav/f.txt", "Rename", "/f.txt", {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "OpenFile", "/f.txt", {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "file.Stat", "/f.txt", {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "Stat", "/g.txt", {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/f.txt", "RemoveAll", "/e.txt", {{"Destination", "/dav/e.txt"}}},
        {"COPY", "/dav/f.txt", "OpenFile", "/g.txt", {{"Destination", "/dav/g.txt"}}},
        {"COPY", "/dav/d", "Mkdir", "/d2", {{"Destination", "/dav/d2"}}},
        {"COPY", "/dav/d", "Readdir", "/d", {{"Destination", "/dav/d2"}}},
        {"COPY", "/dav/d", "OpenFile", "/d/x.txt", {{"Destination", "/dav/d2"}}},
        {"COPY", "/dav/f.txt", "Close", "/g.txt", {{"Destination", "/dav/g.txt"}}},
        {"LOCK", "/dav/f.txt", "Stat", "/f.txt", {}, lockBody},
        {"LOCK", "/dav/new.txt", "OpenFile", "/new.txt", {}, lockBody},
    };
    struct {
        int errnum, want;
    } troubles[] = {{EMFILE, 503}, {ENFILE, 503}, {ENOMEM, 503}, {ENOBUFS, 503}, {EIO, 500}, {ENOSPC, 507}, {EDQUOT, 507}};
    for (const auto& t : troubles)
        for (const auto& tc : sites) {
            SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.op + " " + tc.failName + " errno " + std::to_string(t.errnum));
            fixture f;
            f.fs.addFile("/f.txt", "hello");
            f.fs.addFile("/e.txt", "existing");
            f.fs.addDir("/d");
            f.fs.addFile("/d/x.txt", "x");
            f.fs.failures[{tc.op, tc.failName}] = wrapError("could not", sysError("op", tc.failName, t.errnum));
            auto w = f.send(tc.method, tc.target, tc.body, tc.headers);
            EXPECT_EQ(w.status, t.want);
            EXPECT_EQ(w.headers.has("Retry-After"), t.want == 503);
            EXPECT_EQ(f.fs.nodes.at("/f.txt").data, "hello");
            EXPECT_EQ(f.fs.nodes.at("/e.txt").data, "existing");
            EXPECT_TRUE(f.fs.nodes.count("/d/x.txt"));
            EXPECT_FALSE(f.fs.nodes.count("/g.txt") && f.fs.nodes.count("/f.txt") && tc.method == "MOVE");
        }
}

TEST(webdav, moveAndCopyMoveContentAndProperties) {
    fixture f;
    f.fs.addDir("/d");
    f.fs.addFile("/d/a.txt", "A");
    f.fs.nodes["/d/a.txt"].props[{"urn:x", "tag"}] = Property{{"urn:x", "tag"}, "", "red"};
    f.fs.addDir("/d/sub");
    f.fs.addFile("/d/sub/b.txt", "B");
    EXPECT_EQ(f.send("COPY", "/dav/d", "", {{"Destination", "/dav/c"}}).status, 201);
    EXPECT_EQ(f.fs.nodes.at("/c/sub/b.txt").data, "B");
    EXPECT_EQ(f.fs.nodes.at("/c/a.txt").props.at({"urn:x", "tag"}).InnerXML, "red");
    EXPECT_EQ(f.send("COPY", "/dav/d", "", {{"Destination", "/dav/z"}, {"Depth", "0"}}).status, 201);
    EXPECT_TRUE(f.fs.nodes.at("/z").dir);
    EXPECT_FALSE(f.fs.nodes.count("/z/a.txt"));
    EXPECT_EQ(f.send("MOVE", "/dav/d", "", {{"Destination", "/dav/m"}}).status, 201);
    EXPECT_FALSE(f.fs.nodes.count("/d"));
    EXPECT_EQ(f.fs.nodes.at("/m/sub/b.txt").data, "B");
    EXPECT_EQ(f.send("MOVE", "/dav/m", "", {{"Destination", "/dav/x"}, {"Depth", "0"}}).status, 400);
    // The handler's COPY reads the source's props only when both files carry the hook.
    f.fs.withProps = false;
    EXPECT_EQ(f.send("COPY", "/dav/m/a.txt", "", {{"Destination", "/dav/p.txt"}}).status, 201);
    EXPECT_TRUE(f.fs.nodes.at("/p.txt").props.empty());
}

std::string propfind(fixture& f, const std::string& target, const std::string& depth, const std::string& body = "") {
    auto w = f.send("PROPFIND", target, body, {{"Depth", depth}});
    EXPECT_EQ(w.status, 207) << w.body;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/xml; charset=utf-8");
    return w.body;
}

TEST(webdav, propfindOfABigFolderIsSentInPieces) {
    // The answer goes out while the folder is walked, so a slow reader of a huge listing
    // holds a piece of it in memory, not all of it; a small answer keeps its length.
    fixture f;
    f.fs.addDir("/big");
    constexpr int files = 3000;
    for (int i = 0; i < files; i++) f.fs.addFile("/big/file-" + std::to_string(10000 + i) + ".mov", "x");
    auto whole = f.send("PROPFIND", "/dav/big", "", {{"Depth", "1"}});
    ASSERT_EQ(whole.status, 207);
    EXPECT_TRUE(whole.headers.get("Content-Length").empty());
    EXPECT_EQ(whole.headers.get("Content-Type"), "application/xml; charset=utf-8");
    std::size_t entries = 0;
    for (auto at = whole.body.find("<D:response>"); at != std::string::npos; at = whole.body.find("<D:response>", at + 1))
        entries++;
    EXPECT_EQ(entries, std::size_t(files + 1));
    EXPECT_TRUE(whole.body.ends_with("</D:response></D:multistatus>")) << whole.body.substr(whole.body.size() - 100);
    EXPECT_FALSE(propfind(f, "/dav/big/file-10000.mov", "0").empty());

    // Past the first piece a failure can only cut the answer short.
    f.fs.failures[{"Next", "/big/file-" + std::to_string(10000 + files - 1) + ".mov"}] =
        newError("disk trouble", errKind::other);
    auto cut = f.send("PROPFIND", "/dav/big", "", {{"Depth", "1"}});
    EXPECT_EQ(cut.status, 207);
    EXPECT_FALSE(cut.body.ends_with("</D:multistatus>"));
    EXPECT_LT(cut.body.size(), whole.body.size());
    EXPECT_TRUE(cut.aborted);
    EXPECT_FALSE(whole.aborted);
}

// Over a connection, a listing cut short by trouble past its first piece ends with the
// connection: no close of the multistatus and no last chunk, so no client can take
// it for a whole listing. The same listing unharmed ends both.
TEST(webdav, propfindCutShortEndsTheConnection) {
    struct serve final : http::Handler {
        handler h;
        void ServeHTTP(http::ResponseWriter& w, http::request& r) override { h.serve(w, r); }
    };
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "fails" : "whole");
        fixture f;
        f.fs.addDir("/big");
        for (int i = 0; i < 3000; i++) f.fs.addFile("/big/file-" + std::to_string(10000 + i) + ".mov", "x");
        if (fails) f.fs.failures[{"Next", "/big/file-12999.mov"}] = newError("disk trouble", errKind::other);
        serve s;
        s.h = f.h;
        http::testing::testServer ts(s);
        auto c = http::testing::client::dial(ts.port());
        c.send("PROPFIND /dav/big HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n");
        std::string got;
        char buf[65536];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (!fails && got.ends_with("\r\n0\r\n\r\n")) break;   // kept alive after a whole reply
                continue;
            }
            auto n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
        }
        ASSERT_TRUE(got.starts_with("HTTP/1.1 207 ")) << got.substr(0, 200);
        EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_EQ(got.find("</D:multistatus>") != std::string::npos, !fails);
        EXPECT_EQ(got.ends_with("\r\n0\r\n\r\n"), !fails) << got.substr(got.size() - 100);
        if (fails) {
            EXPECT_NE(got.find("file-10000.mov"), std::string::npos) << "the first pieces went out";
        }
    }
}

TEST(webdav, propfindListsLiveAndDeadProperties) {
    fixture f;
    f.fs.addDir("/My Folder");
    f.fs.addFile("/My Folder/a&b.txt", "0123456789abcdef");
    f.fs.nodes["/My Folder/a&b.txt"].props[{"urn:x", "color"}] = Property{{"urn:x", "color"}, "en", "<x:v xmlns:x=\"urn:x\">red</x:v>"};
    auto body = propfind(f, "/dav/My%20Folder", "1");
    EXPECT_NE(body.find("<D:href>/dav/My%20Folder/</D:href>"), std::string::npos) << body;
    EXPECT_NE(body.find("<D:href>/dav/My%20Folder/a%26b.txt</D:href>"), std::string::npos) << body;
    EXPECT_NE(body.find("<D:resourcetype><D:collection/></D:resourcetype>"), std::string::npos);
    EXPECT_NE(body.find("<D:getcontentlength>16</D:getcontentlength>"), std::string::npos);
    EXPECT_NE(body.find("<D:getetag>&quot;3b9aca0010&quot;</D:getetag>"), std::string::npos);
    EXPECT_NE(body.find("<D:getlastmodified>Thu, 01 Jan 1970 00:00:01 GMT</D:getlastmodified>"), std::string::npos);
    EXPECT_NE(body.find("<D:displayname>a&amp;b.txt</D:displayname>"), std::string::npos);
    EXPECT_NE(body.find("<P:color xmlns:P=\"urn:x\" xml:lang=\"en\"><x:v xmlns:x=\"urn:x\">red</x:v></P:color>"),
              std::string::npos);
    auto zero = propfind(f, "/dav/My%20Folder", "0");
    EXPECT_EQ(zero.find("a%26b.txt"), std::string::npos);

    auto names = propfind(f, "/dav/My%20Folder/a&b.txt", "0",
                          "<propfind xmlns='DAV:'><propname/></propfind>");
    EXPECT_NE(names.find("<P:color xmlns:P=\"urn:x\"/>"), std::string::npos) << names;
    EXPECT_NE(names.find("<D:getetag/>"), std::string::npos);

    auto some = propfind(f, "/dav/My%20Folder/a&b.txt", "0",
                         "<propfind xmlns='DAV:'><prop><getcontentlength/><nothing xmlns='urn:y'/></prop></propfind>");
    auto ok = some.find("HTTP/1.1 200 OK"), missing = some.find("HTTP/1.1 404 Not Found");
    ASSERT_NE(ok, std::string::npos);
    ASSERT_NE(missing, std::string::npos);
    EXPECT_LT(some.find("<D:getcontentlength>"), ok);
    EXPECT_GT(some.find("<P:nothing xmlns:P=\"urn:y\"/>"), ok);
    EXPECT_EQ(some.find("color"), std::string::npos);

    EXPECT_EQ(f.send("PROPFIND", "/dav/", "<propfind", {{"Depth", "0"}}).status, 400);
    EXPECT_EQ(f.send("PROPFIND", "/dav/", "", {{"Depth", "2"}}).status, 400);
    f.h.maxXMLBytes = 10;
    EXPECT_EQ(f.send("PROPFIND", "/dav/", "<propfind xmlns='DAV:'><allprop/></propfind>", {{"Depth", "0"}}).status, 413);
}

// The answer's bytes, written piece by piece into one buffer: each live property,
// the empty ones closed at once, dead ones with their namespaces and languages, and
// DAV:prop's found names once each before its missing ones (a repeated one twice).
TEST(webdav, propfindEntriesAreWrittenExactly) {
    fixture f;
    f.fs.addDir("/d");
    f.fs.addFile("/d/x&y 'q'.mov", "0123456789abcdef");
    f.fs.nodes["/d/x&y 'q'.mov"].props[{"urn:x", "color"}] = Property{{"urn:x", "color"}, "en", "red &amp; blue"};
    f.fs.nodes["/d/x&y 'q'.mov"].props[{"", "bare"}] = Property{{"", "bare"}, "", ""};
    const std::string file = "<D:href>/dav/d/x%26y%20%27q%27.mov</D:href>";
    const std::string stamp = "<D:getlastmodified>Thu, 01 Jan 1970 00:00:01 GMT</D:getlastmodified>";
    const std::string locks = "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype>"
                              "<D:write/></D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope>"
                              "<D:locktype><D:write/></D:locktype></D:lockentry></D:supportedlock><D:lockdiscovery/>";
    const std::string ok = "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
    EXPECT_EQ(propfind(f, "/dav/d", "1"),
              head + "<D:response><D:href>/dav/d/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
                     "</D:resourcetype><D:displayname>d</D:displayname>" + stamp + locks + ok + "</D:response>"
                     "<D:response>" + file + "<D:propstat><D:prop><D:resourcetype/><D:displayname>x&amp;y &#39;q&#39;.mov"
                     "</D:displayname><D:getcontentlength>16</D:getcontentlength><D:getcontenttype>video/quicktime"
                     "</D:getcontenttype><D:getetag>&quot;3b9aca0010&quot;</D:getetag>" + stamp + locks +
                     "<bare xmlns=\"\"/><P:color xmlns:P=\"urn:x\" xml:lang=\"en\">red &amp; blue</P:color>" + ok +
                     "</D:response></D:multistatus>");
    EXPECT_EQ(propfind(f, "/dav/d/x&y%20'q'.mov", "0",
                       "<propfind xmlns='DAV:' xmlns:x='urn:x'><prop><getetag/><x:none/><x:color/><getetag/>"
                       "<x:none/><resourcetype/></prop></propfind>"),
              head + "<D:response>" + file + "<D:propstat><D:prop><D:getetag>&quot;3b9aca0010&quot;</D:getetag>"
                     "<P:color xmlns:P=\"urn:x\" xml:lang=\"en\">red &amp; blue</P:color><D:resourcetype/>" + ok +
                     "<D:propstat><D:prop><P:none xmlns:P=\"urn:x\"/><P:none xmlns:P=\"urn:x\"/></D:prop><D:status>"
                     "HTTP/1.1 404 Not Found</D:status></D:propstat></D:response></D:multistatus>");
    EXPECT_EQ(propfind(f, "/dav/d", "0", "<propfind xmlns='DAV:'><propname/></propfind>"),
              head + "<D:response><D:href>/dav/d/</D:href><D:propstat><D:prop><D:resourcetype/><D:displayname/>"
                     "<D:getlastmodified/><D:supportedlock/><D:lockdiscovery/>" + ok + "</D:response></D:multistatus>");
}

// A name the file system refuses (such as "a:b" on the hosted folder) is left out of
// a listing; an error of no known kind still aborts it, and so does the server's own
// trouble, which must never make an entry that exists look gone.
TEST(webdav, propfindLeavesOutRefusedEntries) {
    struct { std::string op; error err; int want; bool listed; std::string at = "/d/a:b"; } cases[] = {
        {"Next", errInvalid, 207, false},   {"Next", errPermission, 207, false},
        {"Next", errNotExist, 207, false}, {"Next", sysError("lstat", "/d/a:b", ENOENT), 207, false},
        {"Next", sysError("lstat", "/d/a:b", ELOOP), 207, false},
        {"Next", newError("hosted storage is unavailable"), 500, false}, {"", {}, 207, true},
        {"Next", sysError("lstat", "/d/a:b", EIO), 500, false},
        {"Next", sysError("lstat", "/d/a:b", ENOMEM), 503, false},
        {"OpenFile", sysError("open", "/d", EMFILE), 503, false, "/d"},
        {"List", sysError("readdirent", "/d", EIO), 500, false, "/d"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.op + " " + std::string(tc.err ? tc.err.text() : ""));
        fixture f;
        f.fs.addDir("/d");
        f.fs.addFile("/d/a:b", "x");
        f.fs.addFile("/d/ok.txt", "y");
        if (!tc.op.empty()) f.fs.failures[{tc.op, tc.at}] = tc.err;
        auto w = f.send("PROPFIND", "/dav/d", "", {{"Depth", "1"}});
        EXPECT_EQ(w.status, tc.want);
        if (tc.want != 207) continue;
        EXPECT_NE(w.body.find("/dav/d/ok.txt"), std::string::npos);
        EXPECT_EQ(w.body.find("a%3Ab") != std::string::npos, tc.listed);
    }
}

TEST(webdav, proppatchStatusGroups) {
    fixture f;
    f.fs.addFile("/f.txt", "x");
    auto set = [&](const std::string& inner) {
        return f.send("PROPPATCH", "/dav/f.txt",
                      "<D:propertyupdate xmlns:D='DAV:' xmlns:z='urn:z'>" + inner + "</D:propertyupdate>");
    };
    auto w = set("<D:set><D:prop><z:a>1</z:a><z:b><z:deep attr='v'/></z:b></D:prop></D:set><D:remove><D:prop><z:gone/></D:prop></D:remove>");
    EXPECT_EQ(w.status, 207);
    EXPECT_NE(w.body.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(f.fs.nodes["/f.txt"].props.at({"urn:z", "a"}).InnerXML, "1");
    // The value stands alone: the prefix declared on an ancestor travels with it.
    EXPECT_EQ(f.fs.nodes["/f.txt"].props.at({"urn:z", "b"}).InnerXML, "<z:deep xmlns:z=\"urn:z\" attr='v'/>");

    f.fs.log.clear();
    w = set("<D:set><D:prop><D:getetag>x</D:getetag><z:c>2</z:c></D:prop></D:set>");
    EXPECT_EQ(w.status, 207);
    auto forbidden = w.body.find("HTTP/1.1 403 Forbidden"), failed = w.body.find("HTTP/1.1 424 Failed Dependency");
    ASSERT_NE(forbidden, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(w.body.find("<D:getetag/>"), forbidden);
    EXPECT_GT(w.body.find("<P:c xmlns:P=\"urn:z\"/>"), forbidden);
    EXPECT_FALSE(f.fs.nodes["/f.txt"].props.count({"urn:z", "c"}));
    for (const auto& l : f.fs.log) EXPECT_EQ(l.rfind("OpenFile", 0), std::string::npos) << "opened before refusing";

    EXPECT_EQ(set("<D:set><D:prop></D:prop></D:set>").status, 400);
    f.fs.withProps = false;
    w = set("<D:set><D:prop><z:a>1</z:a></D:prop></D:set>");
    EXPECT_NE(w.body.find("HTTP/1.1 403 Forbidden"), std::string::npos);
}

// The caller bounds bodies with a limited reader; its failure is a 413, not a 500.
TEST(webdav, oversizedBodiesAreRefused) {
    for (std::string method : {"PROPFIND", "PROPPATCH", "LOCK"}) {
        SCOPED_TRACE(method);
        fixture f;
        f.fs.addFile("/f.txt", "x");
        auto r = http::makeRequest(method, "/dav/f.txt", "<propfind xmlns='DAV:'>" + std::string(70000, ' '));
        r.headers.set("Depth", "0");
        limitedReader limited(*r.body, 65536);
        r.body = &limited;
        http::recorder w;
        f.h.serve(w, r);
        EXPECT_EQ(w.status, 413);
        EXPECT_EQ(f.fs.nodes.at("/f.txt").data, "x");
    }
}

TEST(webdav, lockLifecycle) {
    fixture f;
    f.fs.addDir("/d");
    auto lk = f.send("LOCK", "/dav/d/new.txt",
                     "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                     "</D:locktype><D:owner><D:href>mailto:me@example.com</D:href></D:owner></D:lockinfo>",
                     {{"Timeout", "Second-120"}});
    ASSERT_EQ(lk.status, 201);
    EXPECT_TRUE(f.fs.nodes.count("/d/new.txt"));
    auto tokenHeader = std::string(lk.headers.get("Lock-Token"));
    ASSERT_EQ(tokenHeader.rfind("<opaquelocktoken:", 0), 0u);
    auto token = tokenHeader.substr(1, tokenHeader.size() - 2);
    EXPECT_NE(lk.body.find("<D:timeout>Second-120</D:timeout>"), std::string::npos);
    EXPECT_NE(lk.body.find("<D:owner><D:href xmlns:D=\"DAV:\">mailto:me@example.com</D:href></D:owner>"), std::string::npos) << lk.body;
    EXPECT_NE(lk.body.find("<D:lockroot><D:href>/dav/d/new.txt</D:href></D:lockroot>"), std::string::npos);

    struct step { std::string method; std::vector<std::pair<std::string, std::string>> headers; int want; } steps[] = {
        {"PUT", {}, 423},
        {"PUT", {{"If", "(<opaquelocktoken:other>)"}}, 412},
        {"PUT", {{"If", "(<" + token + ">)"}}, 201},
        {"PUT", {{"If", "</dav/d/new.txt> (<" + token + ">)"}}, 201},
        {"PUT", {{"If", "<http://example.com/dav/d/other> (<" + token + ">)"}}, 412},
        {"PUT", {{"If", "(<" + token + "> [\"wrong\"]) (Not <DAV:no-lock>)"}}, 423},
        {"PUT", {{"If", "(<" + token + "> [\"wrong\"]"}}, 400},
        {"DELETE", {}, 423},
        {"LOCK", {{"If", "(<" + token + ">)"}, {"Timeout", "Second-60"}}, 200},
        {"UNLOCK", {{"Lock-Token", "<" + token + ">"}}, 204},
        {"UNLOCK", {{"Lock-Token", "<" + token + ">"}}, 409},
        {"PUT", {}, 201},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.method + (s.headers.empty() ? "" : " " + s.headers[0].second));
        auto w = f.send(s.method, "/dav/d/new.txt", s.method == "PUT" ? "data" : "", s.headers);
        EXPECT_EQ(w.status, s.want) << w.body;
        if (s.method == "LOCK") { EXPECT_NE(w.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos); }
    }
}

// COPY changes only its destination, so only the destination's token is asked for.
TEST(webdav, copyConfirmsTheDestinationOnly) {
    fixture f;
    f.fs.addFile("/src.txt", "new");
    f.fs.addFile("/dst.txt", "old");
    auto srcToken = f.lock("/dav/src.txt");
    auto dstToken = f.lock("/dav/dst.txt");
    auto copy = [&](std::string ifHeader) {
        std::vector<std::pair<std::string, std::string>> h{{"Destination", "/dav/dst.txt"}};
        if (!ifHeader.empty()) h.emplace_back("If", ifHeader);
        return f.send("COPY", "/dav/src.txt", "", h).status;
    };
    EXPECT_EQ(copy(""), 423);
    EXPECT_EQ(copy("(<" + srcToken + ">)"), 412);
    EXPECT_EQ(f.fs.nodes.at("/dst.txt").data, "old");
    EXPECT_EQ(copy("(<" + dstToken + ">)"), 204);
    EXPECT_EQ(f.fs.nodes.at("/dst.txt").data, "new");
    EXPECT_EQ(copy("</dav/dst.txt> (<" + dstToken + ">)"), 204);
}

// An If list tagged with a MOVE's or COPY's destination submits the destination's lock
// token beside the source's; a MOVE still needs every lock of both names submitted.
// A, B, M stand for the tokens of a, b and d/m; S for a token that names no lock.
TEST(webdav, ifListsCountForTheResourceTheyName) {
    struct { std::string method, from, to, ifHeader; int want; } cases[] = {
        {"MOVE", "a", "b", "", 423},
        {"MOVE", "a", "b", "(<A>)", 423},
        {"MOVE", "a", "b", "(<A> <B>)", 204},
        {"MOVE", "a", "b", "</dav/a> (<A>) </dav/b> (<B>)", 204},
        {"MOVE", "a", "b", "<http://h/dav/b> (<B>) <http://h/dav/a> (<A>)", 204},   // as davfs2 renames over a file
        {"MOVE", "a", "b", "</dav/a> (<A>)", 423},
        {"MOVE", "a", "b", "</dav/b> (<B>)", 423},                // the source's lock is not submitted
        {"MOVE", "a", "b", "</dav/a> (<A>) </dav/b> (<A>)", 423},   // the source's token holds nothing of b
        {"MOVE", "a", "b", "</dav/a> (<A>) </dav/b> (<S>)", 423},
        {"MOVE", "a", "b", "</dav/a> (<A>) </dav/b> ([\"no\"] <B>)", 423},
        {"MOVE", "a", "b", "</dav/b> (<S>) </dav/a> (<S>)", 412},
        {"MOVE", "a", "n", "</dav/a> (<A>)", 201},
        {"MOVE", "u", "b", "</dav/b> (<B>)", 204},
        {"MOVE", "u", "b", "</dav/b> (<S>)", 412},
        {"MOVE", "u", "d", "</dav/d> (<M>)", 204},                // a lock below a folder destination
        {"MOVE", "u", "d", "</dav/d> (<B>)", 412},
        {"COPY", "a", "b", "</dav/a> (<A>) </dav/b> (<B>)", 204},
        {"COPY", "u", "b", "</dav/b> (<B>)", 204},
        {"COPY", "u", "b", "</dav/b> (<A>)", 412},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.from + " to " + tc.to + " If: " + tc.ifHeader);
        fixture f;
        for (auto name : {"/a", "/b", "/u"}) f.fs.addFile(name, name);
        f.fs.addDir("/d");
        f.fs.addFile("/d/m", "m");
        std::map<std::string, std::string> tokens{{"S", "opaquelocktoken:0a0b0c0d-0000-4000-8000-000000000000"}};
        tokens["A"] = f.lock("/dav/a");
        tokens["B"] = f.lock("/dav/b");
        tokens["M"] = f.lock("/dav/d/m", "exclusive", "0");
        std::string ifHeader;
        for (std::size_t i = 0; i < tc.ifHeader.size(); i++) {
            auto it = tokens.find(tc.ifHeader.substr(i, 1));
            bool token = it != tokens.end() && i > 0 && tc.ifHeader[i - 1] == '<' && tc.ifHeader[i + 1] == '>';
            ifHeader += token ? it->second : tc.ifHeader.substr(i, 1);
        }
        std::vector<std::pair<std::string, std::string>> h{{"Destination", "/dav/" + tc.to}};
        if (!ifHeader.empty()) h.emplace_back("If", ifHeader);
        EXPECT_EQ(f.send(tc.method, "/dav/" + tc.from, "", h).status, tc.want);
        bool done = tc.want < 300;
        EXPECT_EQ(f.fs.nodes.count("/" + tc.from), tc.method == "COPY" || !done);
        if (done) { EXPECT_EQ(f.fs.nodes.at("/" + tc.to).data, "/" + tc.from); }
        if (!done && tc.to != "n") { EXPECT_EQ(f.fs.nodes.at("/" + tc.to).data, tc.to == "d" ? "" : "/" + tc.to); }
    }
}

TEST(webdav, propfindInfiniteDepthWalksTheTree) {
    fixture f;
    f.fs.addDir("/a");
    f.fs.addDir("/a/b");
    f.fs.addFile("/a/b/c.txt", "x");
    auto body = propfind(f, "/dav", "infinity", "<propfind xmlns='DAV:'><prop><resourcetype/></prop></propfind>");
    for (auto href : {"/dav/", "/dav/a/", "/dav/a/b/", "/dav/a/b/c.txt"})
        EXPECT_NE(body.find(std::string("<D:href>") + href + "</D:href>"), std::string::npos) << href;
}

TEST(webdav, lockConflictsBetweenScopesAndDepths) {
    struct { std::string first, firstScope, firstDepth, second, secondScope, secondDepth; bool granted; } cases[] = {
        {"/dav/a", "exclusive", "infinity", "/dav/a", "exclusive", "0", false},
        {"/dav/a", "shared", "0", "/dav/a", "shared", "0", true},
        {"/dav/a", "shared", "0", "/dav/a", "exclusive", "0", false},
        {"/dav/a", "exclusive", "infinity", "/dav/a/f.txt", "shared", "0", false},
        {"/dav/a", "exclusive", "0", "/dav/a/f.txt", "exclusive", "0", true},
        {"/dav/a/f.txt", "exclusive", "0", "/dav/a", "exclusive", "infinity", false},
        {"/dav/a/f.txt", "exclusive", "0", "/dav/b", "exclusive", "infinity", true},
        {"/dav/a/f.txt", "exclusive", "0", "/dav/", "shared", "0", true},
        {"/dav/a/f.txt", "exclusive", "0", "/dav/", "shared", "infinity", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.first + " " + tc.firstScope + " then " + tc.second + " " + tc.secondScope);
        fixture f;
        f.fs.addDir("/a");
        f.fs.addDir("/b");
        f.fs.addFile("/a/f.txt", "x");
        EXPECT_EQ(f.lock(tc.first, tc.firstScope, tc.firstDepth).rfind("opaquelocktoken:", 0), 0u);
        EXPECT_EQ(f.lock(tc.second, tc.secondScope, tc.secondDepth).rfind("opaquelocktoken:", 0) == 0, tc.granted);
    }
}

// A change without an If header takes a lock for its own run, so it cannot touch a
// folder whose member another client locked.
TEST(webdav, temporaryLocksGuardLockedMembers) {
    fixture f;
    f.fs.addDir("/a");
    f.fs.addFile("/a/f.txt", "x");
    auto token = f.lock("/dav/a/f.txt", "exclusive", "0");
    ASSERT_EQ(token.rfind("opaquelocktoken:", 0), 0u);
    EXPECT_EQ(f.send("DELETE", "/dav/a").status, 423);
    EXPECT_EQ(f.send("MOVE", "/dav/a", "", {{"Destination", "/dav/b"}}).status, 423);
    EXPECT_EQ(f.send("COPY", "/dav/a", "", {{"Destination", "/dav/b"}}).status, 201);   // the source is only read
    EXPECT_EQ(f.send("MOVE", "/dav/b", "", {{"Destination", "/dav/a/f.txt"}}).status, 423);
    EXPECT_TRUE(f.fs.nodes.count("/a/f.txt"));
    EXPECT_EQ(f.send("DELETE", "/dav/a", "", {{"If", "(<" + token + ">)"}}).status, 204);
    // The temporary locks are gone once each request ended.
    EXPECT_EQ(f.lock("/dav/b", "exclusive", "infinity").rfind("opaquelocktoken:", 0), 0u);
}

TEST(webdav, ifHeaderParsing) {
    struct { std::string_view in; std::size_t lists; std::string_view tag, token, etag; bool neg; } good[] = {
        {"(<opaquelocktoken:a-b>)", 1, "", "opaquelocktoken:a-b", "", false},
        {"  ( Not <DAV:no-lock> )", 1, "", "DAV:no-lock", "", true},
        {"(<urn:x> [\"e1\"]) ([W/\"e2\"])", 2, "", "urn:x", "", false},
        {"</dav/a> (<urn:x>) (not [\"e\"]) <http://h/b> (<urn:y>)", 3, "/dav/a", "urn:x", "", false},
        {"([\"3b9aca0010\"])", 1, "", "", "\"3b9aca0010\"", false},
    };
    for (const auto& tc : good) {
        SCOPED_TRACE(tc.in);
        auto [lists, err] = parseIf(tc.in);
        ASSERT_FALSE(err);
        ASSERT_EQ(lists.size(), tc.lists);
        EXPECT_EQ(lists[0].resourceTag, tc.tag);
        EXPECT_EQ(lists[0].conditions[0].Token, tc.token);
        EXPECT_EQ(lists[0].conditions[0].ETag, tc.etag);
        EXPECT_EQ(lists[0].conditions[0].Not, tc.neg);
    }
    std::string_view bad[] = {"", "()", "(<>)", "(<a b>)", "(<nocolon>)", "<urn:x>", "(<urn:x>) </a> (<urn:y>)",
                              "(<urn:x>", "([e])", "([\"e\"])x", "(Nor <urn:x>)", "</a>", "(<urn:x>) junk"};
    for (auto in : bad) EXPECT_TRUE(parseIf(in).err) << in;
    for (const auto& tc : good)
        for (std::size_t i = 0; i <= tc.in.size(); i++) {
            parseIf(tc.in.substr(0, i));
            parseIf(tc.in.substr(i));
        }
}

TEST(webdav, headerParsers) {
    struct { std::string_view in; int want; bool bad; } depths[] = {
        {"", 7, false}, {"0", 0, false}, {"1", 1, false}, {"infinity", -1, false}, {" Infinity ", -1, false},
        {"2", 0, true}, {"-1", 0, true}, {"0,1", 0, true},
    };
    for (const auto& tc : depths) {
        auto [got, err] = parseDepth(tc.in, 7);
        EXPECT_EQ(bool(err), tc.bad) << tc.in;
        if (!tc.bad) { EXPECT_EQ(got, tc.want) << tc.in; }
    }
    using std::chrono::seconds;
    struct { std::string_view in; std::int64_t wantSeconds; bool bad; } timeouts[] = {
        {"", 42, false}, {"Second-120", 120, false}, {"Infinite, Second-5", -1, false}, {"Weird, Second-9", 9, false},
        {"Second-99999999999999999999", 4294967295, false}, {"Second-", 0, true}, {"Second-1x", 0, true}, {"Soon", 0, true},
    };
    for (const auto& tc : timeouts) {
        auto [got, err] = parseTimeout(tc.in, seconds(42));
        EXPECT_EQ(bool(err), tc.bad) << tc.in;
        if (tc.bad) continue;
        if (tc.wantSeconds < 0) EXPECT_LT(got.count(), 0) << tc.in;
        else EXPECT_EQ(got, seconds(tc.wantSeconds)) << tc.in;
    }
    struct { std::string_view in, path; bool bad; } urls[] = {   // as a Destination or a resource tag
        {"/dav/a%20b", "/dav/a b", false}, {"https://Host:8443/dav/x", "/dav/x", false}, {"http://h", "/", false},
        {"//h/dav/x", "/dav/x", false}, {"/dav/x?", "/dav/x", false}, {"/dav/x?q", "", true}, {"/dav/x?#", "", true},
        {"/dav/x#f", "", true}, {"http://u@h/dav", "", true}, {"dav/x", "", true}, {"/dav/%zz", "", true},
        {"http:/dav/x", "", true}, {"http:///dav/x", "", true}, {"///dav/x", "", true}, {"", "", true},
    };
    for (const auto& tc : urls) {
        auto u = http::parseURLRef(tc.in);
        auto [got, err] = u.err ? result<std::string>{{}, u.err} : urlPath(u.value);
        EXPECT_EQ(bool(err), tc.bad) << tc.in;
        if (!tc.bad) { EXPECT_EQ(got, tc.path) << tc.in; }
    }
    struct { std::string_view in, want; } strips[] = {
        {"/dav", "/"}, {"/dav/", "/"}, {"/dav//a//b/", "/a/b"}, {"/dav/a", "/a"}, {"/davx", ""}, {"/dav/../x", ""},
        {"/other", ""},
    };
    for (const auto& tc : strips) {
        auto [got, err] = stripPrefix(tc.in, "/dav");
        EXPECT_EQ(err ? std::string() : got, tc.want) << tc.in;
    }
}

// The memory lock system through a script of steps; after each step, the names
// confirmable without tokens are those no live lock covers.
TEST(webdav, memoryLockSystemScript) {
    auto ls = newMemLS();
    auto t0 = clock::now();
    using std::chrono::seconds;
    std::map<std::string, std::string> tokens;
    struct step {
        std::string op, name;   // op: create, createShared, refresh, unlock, confirm
        int at;                 // seconds after t0
        int durationSeconds;
        error want;
        std::vector<std::string> free;   // names confirmable without a token afterwards
    } steps[] = {
        {"create", "/a", 0, 10, {}, {"/b", "/ab"}},
        {"create", "/a/x", 1, 10, errLocked, {"/b", "/ab"}},
        {"createShared", "/b", 1, 5, {}, {"/ab"}},
        {"createShared", "/b", 2, 5, {}, {"/ab"}},   // shared locks may share a name
        {"refresh", "/a", 7, 10, {}, {"/b", "/ab"}},  // both /b locks expired by 7 s
        {"confirm", "/a", 9, 0, {}, {"/b", "/ab"}},
        {"unlock", "/b", 9, 0, errNoSuchLock, {"/b", "/ab"}},
        {"confirm", "/a/deep", 16, 0, {}, {"/b", "/ab"}},
        {"create", "/a/x", 18, -1, {}, {"/b", "/ab"}},   // /a expired at 17 s; /a/x lies beneath /a
        {"unlock", "/a", 20, 0, errNoSuchLock, {"/b", "/ab"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.op + " " + s.name + " at " + std::to_string(s.at));
        auto now = t0 + seconds(s.at);
        error got;
        if (s.op == "create" || s.op == "createShared") {
            auto [tok, err] = ls->Create(now, {s.name, s.durationSeconds < 0 ? std::chrono::nanoseconds(-1) : seconds(s.durationSeconds), "", false, s.op == "createShared"});
            got = err;
            if (!err && !tokens.count(s.name)) tokens[s.name] = tok;
        } else if (s.op == "refresh") {
            got = ls->Refresh(now, tokens[s.name], seconds(s.durationSeconds)).err;
        } else if (s.op == "unlock") {
            got = ls->Unlock(now, tokens[s.name]);
        } else {
            auto [release, err] = ls->Confirm(now, s.name, "", {{false, tokens["/a"], ""}});
            got = err;
            if (release) {
                EXPECT_TRUE(ls->Unlock(now, tokens["/a"]).is(errLocked));   // held while confirmed
                release();
            }
        }
        EXPECT_EQ(bool(got), bool(s.want));
        if (s.want) { EXPECT_TRUE(got.is(s.want)) << got.text(); }
        for (const auto& n : std::vector<std::string>{"/a", "/b", "/ab", "/a/x"}) {
            bool isFree = std::find(s.free.begin(), s.free.end(), n) != s.free.end();
            auto [release, err] = ls->Confirm(now, n, "", {});
            EXPECT_EQ(!err, isFree) << n;
            if (release) release();
        }
    }
    // An empty first name confirms the second alone; a token for another name fails.
    auto [rel, err] = ls->Confirm(t0 + seconds(20), "", "/b", {});
    EXPECT_FALSE(err);
    if (rel) rel();
    EXPECT_TRUE(ls->Confirm(t0 + seconds(20), "/b", "", {{false, tokens["/a/x"], ""}}).err.is(errConfirmationFailed));
    EXPECT_TRUE(ls->Confirm(t0 + seconds(20), "/a/x", "", {{true, tokens["/a/x"], ""}}).err.is(errConfirmationFailed));
}

TEST(webdav, memoryLockSystemConcurrency) {
    auto ls = newMemLS();
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                auto now = clock::now();
                auto name = "/n" + std::to_string(i % 4);
                auto [tok, err] = ls->Create(now, {name, std::chrono::seconds(30), "", true, t % 2 == 0});
                if (!err) {
                    granted++;
                    auto [release, cerr] = ls->Confirm(now, name, "", {{false, tok, ""}});
                    if (release) release();
                    ls->Refresh(now, tok, std::chrono::seconds(5));
                    EXPECT_FALSE(ls->Unlock(now, tok));
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_GT(granted.load(), 0);
    for (int i = 0; i < 4; i++) {
        auto [release, err] = ls->Confirm(clock::now(), "/n" + std::to_string(i), "", {});
        EXPECT_FALSE(err);
        if (release) release();
    }
}

}  // namespace
}  // namespace tolvo::webdav
