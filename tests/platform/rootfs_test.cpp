#include "platform/rootfs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tolvo::rootfs {
namespace {

namespace fs = std::filesystem;

// sandbox is a fresh temporary folder holding "root" (opened as the root) and
// "outside" with a sentinel file that no operation on the root may touch.
struct sandbox {
    std::string base;
    std::string rootDir;
    std::string outside;
    sandbox() {
        std::string templ = (fs::temp_directory_path() / "rootfs-XXXXXX").string();
        if (!::mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
        base = templ;
        rootDir = base + "/root";
        outside = base + "/outside";
        fs::create_directory(rootDir);
        fs::create_directory(outside);
        write(outside + "/sentinel", "keep me");
        fs::create_directory(outside + "/sub");
        write(outside + "/sub/deep", "keep me too");
    }
    ~sandbox() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string in(const std::string& rel) const { return rootDir + "/" + rel; }
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), in(rel).c_str()), 0) << rel;
    }
    // snapshot lists everything below outside with contents, to prove it unchanged.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(outside)) {
            auto rel = fs::relative(e.path(), outside).string();
            out[rel] = e.is_regular_file() ? read(e.path().string()) : "<dir>";
        }
        return out;
    }
    // standardTree: d/ with f, file, and links at several places.
    void standardTree() const {
        fs::create_directory(in("d"));
        write(in("d/f"), "inside");
        write(in("file"), "0123456789");
        link("d", "linkIn");                    // to a directory inside the root
        link("../outside", "linkOut");          // relative, to outside
        link(outside, "linkAbs");               // absolute, to outside
        link("..", "d/up");                     // to the root itself
        link("../file", "d/linkFile");          // to a file inside
        link("missing", "dangling");
    }
};

std::vector<resolver> resolvers() {
    std::vector<resolver> out{resolver::walk};
    auto [probe, err] = root::open("/", resolver::kernel);
    if (!err) out.push_back(resolver::kernel);
    return out;
}

const char* nameOf(resolver how) { return how == resolver::kernel ? "kernel" : "walk"; }

std::unique_ptr<root> openRoot(const sandbox& sb, resolver how) {
    auto [r, err] = root::open(sb.rootDir, how);
    EXPECT_FALSE(err) << err.text();
    return std::move(r);
}

// Every operation that takes a path, run on one path; returns the errors by name.
std::map<std::string, error> everyOperation(const root& r, const std::string& p) {
    std::map<std::string, error> out;
    out["lstat"] = r.lstat(p).err;
    out["stat"] = r.stat(p).err;
    out["openRead"] = r.openFile(p, O_RDONLY, 0).err;
    out["openStat"] = r.openStat(p, O_RDONLY, 0).err;
    out["openCreate"] = r.openFile(p, O_WRONLY | O_CREAT | O_TRUNC, 0644).err;
    out["mkdir"] = r.mkdir(p, 0755);
    out["mkdirAll"] = r.mkdirAll(p + "/x", 0755);
    out["remove"] = r.remove(p);
    out["removeAll"] = r.removeAll(p);
    out["renameFrom"] = r.rename(p, "fresh");
    out["renameTo"] = r.rename("victim", p);
    out["renameNoReplaceTo"] = r.renameNoReplace("victim", p);
    out["readDir"] = r.readDir(p).err;
    out["readFile"] = r.readFile(p, 100).err;
    return out;
}

TEST(rootfs, openRequiresAnExistingDirectory) {
    sandbox sb;
    sb.write(sb.in("file"), "x");
    struct { std::string path; int errnum; } cases[] = {
        {sb.in("file"), ENOTDIR}, {sb.in("missing"), ENOENT}, {"", ENOENT},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto [r, err] = root::open(tc.path);
        EXPECT_FALSE(r);
        EXPECT_EQ(errnoOf(err), tc.errnum);
    }
    auto [r, err] = root::open(sb.rootDir);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(r->close());
    EXPECT_FALSE(r->close());   // idempotent
}

TEST(rootfs, malformedAndEscapingPathsAreRefused) {
    const char* paths[] = {"..", "../outside/sentinel", "a/../b", "d/..", "d/../../outside", "/etc",
                           "/", "", "a//b", "d/", "./d", "d/./f", "d/."};
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        sb.standardTree();
        sb.write(sb.in("victim"), "v");
        auto before = sb.snapshot();
        auto r = openRoot(sb, how);
        for (std::string p : paths) {
            SCOPED_TRACE("path " + p);
            for (const auto& [op, err] : everyOperation(*r, p)) {
                SCOPED_TRACE(op);
                EXPECT_EQ(err.kind(), errKind::permission) << err.text();
                EXPECT_TRUE(err.is(errPathEscapes)) << err.text();
            }
        }
        EXPECT_EQ(r->lstat("a/../b").err.text(), "lstat a/../b: path escapes from parent");
        auto nul = r->lstat(std::string_view("d\0f", 3)).err;
        EXPECT_TRUE(nul.is(errPathEscapes)) << "a NUL byte must not cut the path short";
        EXPECT_EQ(sb.snapshot(), before);
        EXPECT_EQ(sb.read(sb.in("victim")), "v");
    }
}

TEST(rootfs, linksBeforeTheLastComponentAreRefused) {
    // Links at the first and middle components, pointing inside and outside the root.
    const char* paths[] = {"linkIn/f", "linkOut/sentinel", "linkAbs/sentinel", "linkOut/sub/deep",
                           "d/up/file", "d/up/d/f", "d/linkFile/x", "linkIn/new"};
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        sb.standardTree();
        sb.write(sb.in("victim"), "v");
        auto before = sb.snapshot();
        auto r = openRoot(sb, how);
        for (std::string p : paths) {
            SCOPED_TRACE("path " + p);
            for (const auto& [op, err] : everyOperation(*r, p)) {
                SCOPED_TRACE(op);
                EXPECT_EQ(err.kind(), errKind::permission) << err.text();
                EXPECT_TRUE(err.is(errLinkInPath)) << err.text();
            }
        }
        EXPECT_EQ(sb.snapshot(), before);
        EXPECT_EQ(sb.read(sb.in("victim")), "v");
        EXPECT_EQ(sb.read(sb.in("d/f")), "inside");
        EXPECT_FALSE(fs::exists(sb.in("d/new")));
    }
}

TEST(rootfs, aFinalLinkIsNeverFollowed) {
    const char* links[] = {"linkIn", "linkOut", "linkAbs", "d/up", "d/linkFile", "dangling"};
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        sb.standardTree();
        auto before = sb.snapshot();
        auto r = openRoot(sb, how);
        for (std::string p : links) {
            SCOPED_TRACE(p);
            auto [fi, err] = r->lstat(p);
            ASSERT_FALSE(err) << err.text();
            EXPECT_TRUE(S_ISLNK(fi.mode));
            EXPECT_EQ(fi.name, p.substr(p.rfind('/') + 1));
            struct { const char* op; error err; } refused[] = {
                {"stat", r->stat(p).err},
                {"openRead", r->openFile(p, O_RDONLY, 0).err},
                {"openStat", r->openStat(p, O_RDONLY, 0).err},
                {"openDirectory", r->openFile(p, O_RDONLY | O_DIRECTORY, 0).err},
                {"openWrite", r->openFile(p, O_WRONLY | O_TRUNC, 0).err},
                {"openCreate", r->openFile(p, O_WRONLY | O_CREAT, 0644).err},
                {"readDir", r->readDir(p).err},
                {"readFile", r->readFile(p, 100).err},
                {"mkdirAll", r->mkdirAll(p, 0755)},
                {"mkdirAllBelow", r->mkdirAll(p + "/x", 0755)},
            };
            for (const auto& tc : refused) {
                SCOPED_TRACE(tc.op);
                EXPECT_TRUE(tc.err.is(errLinkInPath)) << tc.err.text();
            }
            // Creating exclusively, or a directory, sees the name as taken.
            EXPECT_EQ(r->openFile(p, O_WRONLY | O_CREAT | O_EXCL, 0644).err.kind(), errKind::exist);
            EXPECT_EQ(r->mkdir(p, 0755).kind(), errKind::exist);
        }
        EXPECT_EQ(sb.snapshot(), before);
        EXPECT_EQ(sb.read(sb.in("file")), "0123456789");
        // Removing and renaming act on the link itself.
        EXPECT_FALSE(r->rename("linkAbs", "moved"));
        EXPECT_FALSE(r->remove("moved"));
        EXPECT_FALSE(r->removeAll("linkOut"));
        EXPECT_FALSE(r->remove("linkIn"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(sb.in("linkOut"))));
        EXPECT_EQ(sb.snapshot(), before);
        EXPECT_EQ(sb.read(sb.in("d/f")), "inside");
    }
}

TEST(rootfs, errorsCarryTheirKind) {
    sandbox sb;
    sb.standardTree();
    fs::create_directory(sb.in("empty"));
    auto r = openRoot(sb, resolvers().back());
    struct { const char* what; error err; errKind kind; int errnum; } cases[] = {
        {"lstat missing", r->lstat("nope").err, errKind::notExist, ENOENT},
        {"lstat missing parent", r->lstat("nope/x").err, errKind::notExist, ENOENT},
        {"open missing", r->openFile("nope", O_RDONLY, 0).err, errKind::notExist, ENOENT},
        {"create without parent", r->openFile("nope/x", O_WRONLY | O_CREAT, 0644).err, errKind::notExist, ENOENT},
        {"mkdir without parent", r->mkdir("nope/x", 0755), errKind::notExist, ENOENT},
        {"remove missing", r->remove("nope"), errKind::notExist, ENOENT},
        {"rename missing", r->rename("nope", "x"), errKind::notExist, ENOENT},
        {"create exclusive existing", r->openFile("file", O_WRONLY | O_CREAT | O_EXCL, 0644).err, errKind::exist,
         EEXIST},
        {"mkdir existing", r->mkdir("d", 0755), errKind::exist, EEXIST},
        {"mkdir root", r->mkdir(".", 0755), errKind::exist, EEXIST},
        {"remove non-empty", r->remove("d"), errKind::exist, ENOTEMPTY},
        {"rename onto non-empty", r->rename("empty", "d"), errKind::exist, ENOTEMPTY},
        {"lstat below file", r->lstat("file/x").err, errKind::other, ENOTDIR},
        {"open below file", r->openFile("file/x", O_RDONLY, 0).err, errKind::other, ENOTDIR},
        {"create below file", r->openFile("file/x", O_WRONLY | O_CREAT, 0644).err, errKind::other, ENOTDIR},
        {"deep below file", r->lstat("file/x/y").err, errKind::other, ENOTDIR},
        {"mkdirAll below file", r->mkdirAll("file/x", 0755), errKind::other, ENOTDIR},
        {"mkdirAll onto file", r->mkdirAll("file", 0755), errKind::other, ENOTDIR},
        {"readDir of file", r->readDir("file").err, errKind::other, ENOTDIR},
        {"removeAll below file", r->removeAll("file/x"), errKind::other, ENOTDIR},
        {"read a directory", r->readFile("d", 10).err, errKind::other, EISDIR},
        {"write the root", r->openFile(".", O_WRONLY, 0).err, errKind::other, EISDIR},
        {"remove root", r->remove("."), errKind::permission, 0},
        {"removeAll root", r->removeAll("."), errKind::permission, 0},
        {"rename root", r->rename(".", "x"), errKind::permission, 0},
        {"rename onto root", r->rename("empty", "."), errKind::permission, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ASSERT_TRUE(tc.err);
        EXPECT_EQ(tc.err.kind(), tc.kind) << tc.err.text();
        EXPECT_EQ(errnoOf(tc.err), tc.errnum) << tc.err.text();
    }
    EXPECT_EQ(r->lstat("nope/x").err.text(), "lstat nope/x: No such file or directory");
    EXPECT_TRUE(fs::is_directory(sb.in("d")));
    EXPECT_TRUE(fs::is_directory(sb.in("empty")));
    EXPECT_TRUE(fs::is_directory(sb.rootDir));
}

TEST(rootfs, removeAllDeletesTreesButNoLinkTarget) {
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        sb.write(sb.in("keep"), "k");
        fs::create_directories(sb.in("tree/a/b/c"));
        sb.write(sb.in("tree/top"), "1");
        sb.write(sb.in("tree/a/b/c/leaf"), "2");
        sb.link(sb.outside, "tree/toOutside");
        sb.link("../../../../outside", "tree/a/b/relOutside");
        sb.link(sb.outside + "/sentinel", "tree/a/toSentinel");
        sb.link("../../keep", "tree/a/toKeep");
        sb.link("..", "tree/a/b/c/up");
        ASSERT_EQ(::mkfifo(sb.in("tree/a/fifo").c_str(), 0600), 0);
        auto before = sb.snapshot();
        auto r = openRoot(sb, how);
        auto err = r->removeAll("tree");
        EXPECT_FALSE(err) << err.text();
        EXPECT_FALSE(fs::exists(fs::symlink_status(sb.in("tree"))));
        EXPECT_EQ(sb.snapshot(), before);
        EXPECT_EQ(sb.read(sb.in("keep")), "k");
        // Missing paths count as removed; a single file goes too.
        EXPECT_FALSE(r->removeAll("tree"));
        EXPECT_FALSE(r->removeAll("nope/deeper"));
        EXPECT_FALSE(r->removeAll("keep"));
        EXPECT_FALSE(fs::exists(sb.in("keep")));
        EXPECT_TRUE(fs::is_directory(sb.rootDir));
    }
}

TEST(rootfs, renameReplacesWhileRenameNoReplaceRefuses) {
    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    sb.write(sb.in("a"), "A");
    sb.write(sb.in("b"), "B");
    sb.write(sb.in("c"), "C");
    fs::create_directories(sb.in("dir/sub"));
    fs::create_directory(sb.in("emptyDir"));

    EXPECT_FALSE(r->rename("a", "b"));
    EXPECT_EQ(sb.read(sb.in("b")), "A");
    EXPECT_FALSE(fs::exists(sb.in("a")));

    auto err = r->renameNoReplace("c", "b");
    EXPECT_EQ(err.kind(), errKind::exist) << err.text();
    EXPECT_EQ(sb.read(sb.in("b")), "A");
    EXPECT_EQ(sb.read(sb.in("c")), "C");
    EXPECT_EQ(r->renameNoReplace("c", "emptyDir").kind(), errKind::exist);
    EXPECT_EQ(r->renameNoReplace("dir", "emptyDir").kind(), errKind::exist);

    EXPECT_FALSE(r->renameNoReplace("c", "dir/sub/c"));
    EXPECT_EQ(sb.read(sb.in("dir/sub/c")), "C");
    EXPECT_FALSE(r->rename("dir/sub/c", "dir/c2"));
    EXPECT_EQ(sb.read(sb.in("dir/c2")), "C");

    // A directory replaces an empty directory, never a non-empty one.
    EXPECT_FALSE(r->rename("dir/sub", "emptyDir"));
    EXPECT_TRUE(fs::is_directory(sb.in("emptyDir")));
    EXPECT_EQ(r->rename("emptyDir", "dir").kind(), errKind::exist);
    EXPECT_EQ(sb.read(sb.in("dir/c2")), "C");
}

// A rename made through the opened folders of both names is flushed and undone through
// them, even after another process swaps a folder's path for a link to it.
TEST(rootfs, renameHeldKeepsTheFoldersItWentThrough) {
    for (auto how : resolvers()) {
        sandbox sb;
        auto r = openRoot(sb, how);
        fs::create_directories(sb.in("d"));
        sb.write(sb.in("a"), "A");
        auto [moved, err] = r->renameHeld("a", "d/b", false);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(sb.read(sb.in("d/b")), "A");
        fs::rename(sb.in("d"), sb.in("real"));
        fs::create_directory_symlink("real", sb.in("d"));
        EXPECT_FALSE(moved.flush()) << "the flush opened the swapped path again";
        EXPECT_TRUE(r->syncDir("d")) << "a link is no folder to flush by its path";
        EXPECT_FALSE(moved.undo());
        EXPECT_EQ(sb.read(sb.in("a")), "A");
        EXPECT_FALSE(fs::exists(sb.in("real/b")));
        EXPECT_EQ(r->renameHeld("a", "d/b", false).err.kind(), errKind::permission) << "a link in the path";
        EXPECT_EQ(r->renameHeld("missing", "a2", false).err.kind(), errKind::notExist);
        EXPECT_EQ(r->renameHeld(".", "x", true).err.kind(), errKind::permission);
    }
}

// Where the system has no exclusive rename, the move takes two steps; either way a
// directory moves whole, a link moves as itself, the old name goes, and a refused move
// leaves no claimed name behind.
TEST(rootfs, renameNoReplaceMovesWholeAndLeavesNothingWhenRefused) {
    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    fs::create_directories(sb.in("tree/sub"));
    sb.write(sb.in("tree/sub/f"), "F");
    sb.write(sb.in("file"), "x");
    sb.link("file", "link");

    EXPECT_FALSE(r->renameNoReplace("tree", "moved"));
    EXPECT_EQ(sb.read(sb.in("moved/sub/f")), "F");
    EXPECT_FALSE(fs::exists(sb.in("tree")));

    EXPECT_FALSE(r->renameNoReplace("file", "moved/file"));
    struct stat st;
    ASSERT_EQ(::lstat(sb.in("moved/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the old name must be gone";
    EXPECT_FALSE(fs::exists(fs::symlink_status(sb.in("file"))));

    EXPECT_FALSE(r->renameNoReplace("link", "moved/link"));
    EXPECT_TRUE(fs::is_symlink(sb.in("moved/link")));
    EXPECT_EQ(fs::read_symlink(sb.in("moved/link")), "file");

    auto listing = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(sb.rootDir)) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto before = listing();
    EXPECT_EQ(r->renameNoReplace("nope", "taken").kind(), errKind::notExist);
    EXPECT_TRUE(r->renameNoReplace("moved", "moved/sub/inside"));
    EXPECT_EQ(r->renameNoReplace("moved/file", "moved/sub").kind(), errKind::exist);
    EXPECT_EQ(listing(), before);
}

TEST(rootfs, readdirReturnsBatchesThenEnd) {
    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    fs::create_directory(sb.in("list"));
    for (const char* n : {"b", "a", "e"}) sb.write(sb.in("list/") + n, n);
    fs::create_directory(sb.in("list/d"));
    sb.link("../outside", "list/c");

    auto [all, err] = r->readDir("list");
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> names;
    for (const auto& fi : all) names.push_back(fi.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(S_ISLNK(all[2].mode)) << "the listing must not follow links";
    EXPECT_TRUE(all[3].isDir());
    EXPECT_TRUE(all[4].isRegular());
    EXPECT_EQ(all[4].size, 1);

    struct { int n; std::vector<std::size_t> batches; } cases[] = {
        {2, {2, 2, 1}}, {5, {5}}, {7, {5}}, {1, {1, 1, 1, 1, 1}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.n);
        auto [f, oerr] = r->openFile("list", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(oerr) << oerr.text();
        std::size_t seen = 0;
        for (auto want : tc.batches) {
            auto [batch, berr] = f->readdir(tc.n);
            EXPECT_FALSE(berr) << berr.text();
            EXPECT_EQ(batch.size(), want);
            seen += batch.size();
        }
        EXPECT_EQ(seen, 5u);
        for (int again = 0; again < 2; ++again) {
            auto [none, end] = f->readdir(tc.n);
            EXPECT_TRUE(none.empty());
            EXPECT_TRUE(end.is(errEOF));
        }
        auto [rest, rerr] = f->readdir(0);
        EXPECT_TRUE(rest.empty());
        EXPECT_FALSE(rerr) << "n <= 0 reports no end";
        EXPECT_FALSE(f->close());
    }
    auto [f, oerr] = r->openFile("list", O_RDONLY, 0);
    ASSERT_FALSE(oerr);
    auto [first, ferr] = f->readdir(3);
    EXPECT_EQ(first.size(), 3u);
    auto [rest, rerr] = f->readdir(-1);
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_FALSE(rerr);
    auto [root0, e0] = r->readDir(".");
    EXPECT_FALSE(e0);
    EXPECT_EQ(root0.size(), 1u);
}

TEST(rootfs, readdirKindsComeFromTheListing) {
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        auto r = openRoot(sb, how);
        fs::create_directories(sb.in("list/d"));
        sb.write(sb.in("list/f"), "12345");
        sb.link("../outside", "list/l");
        ASSERT_EQ(::mkfifo(sb.in("list/p").c_str(), 0600), 0);
        std::map<std::string, std::uint32_t> full, kinds;
        auto [a, aerr] = r->openFile("list", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(aerr) << aerr.text();
        for (const auto& fi : a->readdir(0).value) full[fi.name] = fi.mode & S_IFMT;
        auto [b, berr] = r->openFile("list", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(berr) << berr.text();
        for (const auto& fi : b->readdirKinds(0).value) {
            kinds[fi.name] = fi.mode;   // the type bits and nothing else
            EXPECT_EQ(fi.size, 0);
            EXPECT_EQ(fi.ino, 0u);
        }
        EXPECT_EQ(kinds, full);
        EXPECT_EQ(kinds["l"], std::uint32_t(S_IFLNK)) << "a listing never follows a link";
        EXPECT_EQ(kinds["p"], std::uint32_t(S_IFIFO));
        EXPECT_TRUE(b->readdirKinds(1).err.is(errEOF));
    }
}

// names gives a folder's names in byte order with the listing's kinds, and statChild
// looks at one of them through the folder: a link is reported as the link it is, and
// a name that is not one component never reaches the system.
TEST(rootfs, namesAndStatChildStayInTheFolder) {
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        auto r = openRoot(sb, how);
        fs::create_directories(sb.in("list/d"));
        sb.write(sb.in("list/f"), "12345");
        sb.write(sb.in("list/B"), "");
        sb.write(sb.in("list/\xc3\xa9"), "");
        sb.link("../../outside/sentinel", "list/l");
        ASSERT_EQ(::mkfifo(sb.in("list/p").c_str(), 0600), 0);
        auto [dir, err] = r->openFile("list", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(err) << err.text();
        auto [names, nerr] = dir->names();
        ASSERT_FALSE(nerr) << nerr.text();
        std::vector<std::pair<std::string, std::uint32_t>> got;
        for (std::size_t i = 0; i < names.size(); i++) got.emplace_back(names.name(i), names.kind(i));
        const std::vector<std::pair<std::string, std::uint32_t>> want{
            {"B", S_IFREG}, {"d", S_IFDIR}, {"f", S_IFREG}, {"l", S_IFLNK}, {"p", S_IFIFO}, {"\xc3\xa9", S_IFREG}};
        EXPECT_EQ(got, want);
        auto f = dir->statChild("f");
        ASSERT_FALSE(f.err) << f.err.text();
        EXPECT_EQ(f.value.size, 5);
        EXPECT_EQ(f.value.name, "f");
        auto l = dir->statChild("l");
        ASSERT_FALSE(l.err);
        EXPECT_TRUE(S_ISLNK(l.value.mode)) << "never followed";
        EXPECT_EQ(dir->statChild("missing").err.kind(), errKind::notExist);
        for (std::string bad : std::vector<std::string>{"", ".", "..", "d/f", "../outside", std::string("f\0x", 3)})
            EXPECT_TRUE(dir->statChild(bad).err.is(errPathEscapes)) << bad;
    }
    // Many long names fill many blocks of the list, in any order of creation.
    sandbox sb;
    auto r = openRoot(sb, resolver::walk);
    fs::create_directory(sb.in("many"));
    std::vector<std::string> want;
    for (int i = 0; i < 3000; i++) {
        auto n = std::to_string((i * 7919) % 3000) + std::string(std::size_t(i % 7 == 0 ? 255 : 1 + i % 240), 'x');
        n.resize(std::min<std::size_t>(n.size(), 255));
        sb.write(sb.in("many/" + n), "");
        want.push_back(n);
    }
    std::sort(want.begin(), want.end());
    auto [many, merr] = r->openFile("many", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(merr) << merr.text();
    auto [listed, lerr] = many->names();
    ASSERT_FALSE(lerr);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < listed.size(); i++) got.emplace_back(listed.name(i));
    EXPECT_EQ(got, want);
}

// openStat answers with the entry it opened, and never waits on a pipe nobody writes.
TEST(rootfs, openStatDescribesWhatItOpened) {
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        sb.standardTree();
        ASSERT_EQ(::mkfifo(sb.in("d/pipe").c_str(), 0600), 0);
        auto r = openRoot(sb, how);
        struct { const char* path; int flags; std::uint32_t kind; } cases[] = {
            {"file", O_RDONLY, S_IFREG}, {"d/f", O_RDWR, S_IFREG}, {"d", O_RDONLY, S_IFDIR},
            {".", O_RDONLY, S_IFDIR}, {"d/pipe", O_RDONLY, S_IFIFO}, {"d/pipe", O_RDWR, S_IFIFO},
        };
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.path);
            auto pending = std::async(std::launch::async, [&] { return r->openStat(tc.path, tc.flags, 0); });
            if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
                ADD_FAILURE() << "blocked";
                int fd = ::open(sb.in(tc.path).c_str(), O_WRONLY);   // lets a blocked open return
                if (fd >= 0) ::close(fd);
            }
            auto [o, err] = pending.get();
            ASSERT_FALSE(err) << err.text();
            auto later = o.f->stat().value;
            EXPECT_EQ(o.info.mode & S_IFMT, tc.kind);
            EXPECT_EQ(o.info.ino, later.ino);
            EXPECT_EQ(o.info.name, later.name);
        }
        EXPECT_EQ(r->openStat("missing", O_RDONLY, 0).err.kind(), errKind::notExist);
        // The descriptor blocks again before it is used, as a plain open's would.
        auto [o, err] = r->openStat("file", O_RDWR, 0);
        ASSERT_FALSE(err) << err.text();
        EXPECT_NE(::fcntl(o.f->fd(), F_GETFL) & O_NONBLOCK, 0);
        char buf[4];
        EXPECT_EQ(o.f->Read(buf).n, 4u);
        EXPECT_EQ(::fcntl(o.f->fd(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(o.info.size, 10);
    }
}

TEST(rootfs, readFileStopsOneBytePastTheLimit) {
    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    std::string big(200000, 'x');
    sb.write(sb.in("ten"), "0123456789");
    sb.write(sb.in("empty"), "");
    sb.write(sb.in("big"), big);
    struct { const char* path; std::size_t maxBytes; std::size_t want; } cases[] = {
        {"ten", 10, 10}, {"ten", 9, 10}, {"ten", 0, 1}, {"ten", 100, 10}, {"empty", 0, 0},
        {"big", 199999, 200000}, {"big", 100000, 100001}, {"big", std::size_t(-1), 200000},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.path) + " " + std::to_string(tc.maxBytes));
        auto [got, err] = r->readFile(tc.path, tc.maxBytes);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(got.size(), tc.want);
        EXPECT_EQ(got, std::string(tc.path) == "ten" ? std::string("0123456789").substr(0, tc.want)
                                                     : big.substr(0, tc.want));
    }
}

TEST(rootfs, mkdirAllCreatesMissingParents) {
    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    sb.write(sb.in("file"), "x");
    for (const char* p : {"a/b/c", "a/b/c", "a/b", "a/x/y", ".", "a"}) {
        SCOPED_TRACE(p);
        auto err = r->mkdirAll(p, 0755);
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(fs::is_directory(sb.in(p)));
    }
    auto err = r->mkdirAll("file/q", 0755);
    EXPECT_EQ(errnoOf(err), ENOTDIR) << err.text();
    EXPECT_EQ(sb.read(sb.in("file")), "x");
}

TEST(rootfs, createdEntriesGetTheGivenPermission) {
    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    auto old = ::umask(0);
    struct { const char* path; unsigned perm; bool dir; } cases[] = {
        {"f600", 0600, false}, {"f640", 0640, false}, {"f660", 0660, false},
        {"d700", 0700, true}, {"d750", 0750, true}, {"d770", 0770, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        if (tc.dir) {
            EXPECT_FALSE(r->mkdir(tc.path, tc.perm));
        } else {
            auto [f, err] = r->openFile(tc.path, O_WRONLY | O_CREAT | O_EXCL, tc.perm);
            ASSERT_FALSE(err) << err.text();
            EXPECT_FALSE(f->close());
        }
        auto [fi, err] = r->lstat(tc.path);
        ASSERT_FALSE(err);
        EXPECT_EQ(fi.mode & 07777, tc.perm);
        EXPECT_EQ(fi.isDir(), tc.dir);
    }
    EXPECT_FALSE(r->mkdirAll("p/q", 0710));
    EXPECT_EQ(r->lstat("p").value.mode & 07777, 0710u);
    EXPECT_EQ(r->lstat("p/q").value.mode & 07777, 0710u);
    ::umask(022);
    EXPECT_FALSE(r->mkdir("masked", 0777));
    EXPECT_EQ(r->lstat("masked").value.mode & 07777, 0755u);
    ::umask(old);
}

TEST(rootfs, fileReadsWritesSeeksAndSyncs) {
    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    auto [f, err] = r->openFile("dir-less", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_FALSE(err) << err.text();
    std::string data(300000, 'a');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    auto w = f->Write(data);
    EXPECT_EQ(w.n, data.size());
    EXPECT_FALSE(w.err);
    EXPECT_FALSE(f->sync());

    EXPECT_EQ(f->seek(0, 1).value, std::int64_t(data.size()));
    char buf[8];
    auto end = f->Read(buf);
    EXPECT_EQ(end.n, 0u);
    EXPECT_TRUE(end.err.is(errEOF));
    EXPECT_EQ(f->seek(-3, 2).value, std::int64_t(data.size() - 3));
    auto tail = f->Read(buf);
    EXPECT_EQ(std::string(buf, tail.n), data.substr(data.size() - 3));
    EXPECT_EQ(f->seek(5, 0).value, 5);
    auto mid = f->Read(buf);
    EXPECT_EQ(std::string(buf, mid.n), data.substr(5, 8));
    EXPECT_TRUE(f->seek(0, 7).err);

    auto at = f->readAt(std::span<char>(buf, 5), 9);
    EXPECT_EQ(std::string(buf, at.n), data.substr(9, 5));
    EXPECT_FALSE(at.err);
    auto past = f->readAt(std::span<char>(buf, 8), std::int64_t(data.size()) - 2);
    EXPECT_EQ(past.n, 2u);
    EXPECT_TRUE(past.err.is(errEOF));

    auto [fi, serr] = f->stat();
    ASSERT_FALSE(serr);
    EXPECT_EQ(fi.name, "dir-less");
    EXPECT_EQ(fi.size, std::int64_t(data.size()));
    EXPECT_TRUE(fi.isRegular());
    EXPECT_GT(fi.mtimeNanos, std::int64_t(1600000000) * 1000000000);
    EXPECT_FALSE(f->close());
    EXPECT_FALSE(f->close());
    EXPECT_TRUE(f->Read(buf).err);

    auto [got, rerr] = r->readFile("dir-less", data.size());
    EXPECT_FALSE(rerr);
    EXPECT_EQ(got, data);

    // Opened with its information, read, and sent back to the start: every seek lands.
    auto opened = r->openStat("dir-less", O_RDONLY, 0);
    ASSERT_FALSE(opened.err);
    auto& g = *opened.value.f;
    EXPECT_EQ(g.seek(0, 0).value, 0);
    EXPECT_EQ(g.Read(buf).n, sizeof buf);
    EXPECT_EQ(g.seek(0, 1).value, std::int64_t(sizeof buf));
    EXPECT_EQ(g.seek(0, 0).value, 0);
    auto again = g.Read(buf);
    EXPECT_EQ(std::string(buf, again.n), data.substr(0, 8));
}

// Sixteen writers into one folder share flushes, and none returns before a flush that
// began after its call has ended: an earlier one may have missed its change.
TEST(rootfs, concurrencyDirectoryFlushesShareAndCoverEveryCaller) {
    sharedFlushes flushes;
    std::atomic<int> clock{0}, arrived{0}, running{0};
    std::mutex mu;
    std::vector<std::pair<int, int>> runs, calls;   // (began, ended) on clock
    std::atomic<bool> overlapped{false};
    constexpr int writers = 16;
    auto run = [&]() -> error {
        int began = clock++;
        if (running++ != 0) overlapped = true;
        // The first flush is held until every writer has called, so they must queue.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived < writers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // A writer counts itself before it calls; give the last ones time to get in line.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        running--;
        std::lock_guard lock(mu);
        runs.emplace_back(began, clock++);
        return {};
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; i++)
        threads.emplace_back([&] {
            int began = clock++;
            arrived++;
            auto err = flushes.flush("media", run);
            int ended = clock++;
            EXPECT_FALSE(err);
            std::lock_guard lock(mu);
            calls.emplace_back(began, ended);
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped) << "two flushes of one folder ran at once";
    EXPECT_GE(runs.size(), 1u);
    EXPECT_LE(runs.size(), 4u) << "the writers did not share flushes";
    for (const auto& call : calls) {
        bool covered = std::any_of(runs.begin(), runs.end(),
                                   [&](auto r) { return r.first > call.first && r.second < call.second; });
        EXPECT_TRUE(covered) << "a call returned without a flush begun after it";
    }

    // A failure reaches the callers it covers and is not kept for later ones.
    auto failed = flushes.flush("media", [] { return newError("disk gone"); });
    EXPECT_EQ(failed.text(), "disk gone");
    EXPECT_FALSE(flushes.flush("media", [] { return error(); }));

    sandbox sb;
    auto r = openRoot(sb, resolvers().back());
    ASSERT_FALSE(r->mkdir("dir", 0700));
    EXPECT_FALSE(r->syncDir("."));
    EXPECT_FALSE(r->syncDir("dir"));
    EXPECT_EQ(r->syncDir("missing").kind(), errKind::notExist);
}

TEST(rootfs, identityMatchesThePathAndFollowsLinks) {
    sandbox sb;
    fs::create_directory(sb.in("d"));
    ASSERT_EQ(::symlink(sb.rootDir.c_str(), (sb.base + "/alias").c_str()), 0);
    auto r = openRoot(sb, resolvers().back());
    auto [self, err] = r->lstat(".");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(self.name, ".");
    EXPECT_TRUE(self.isDir());
    for (const auto& p : {sb.rootDir, sb.base + "/alias"}) {
        SCOPED_TRACE(p);
        auto [fi, serr] = statPath(p);
        ASSERT_FALSE(serr) << serr.text();
        EXPECT_EQ(fi.dev, self.dev);
        EXPECT_EQ(fi.ino, self.ino);
    }
    // The opened directory keeps its identity when the path is moved and replaced.
    fs::rename(sb.rootDir, sb.base + "/moved");
    fs::create_directory(sb.rootDir);
    auto [now, nerr] = statPath(sb.rootDir);
    ASSERT_FALSE(nerr);
    EXPECT_NE(now.ino, self.ino);
    EXPECT_EQ(r->lstat(".").value.ino, self.ino);
    EXPECT_TRUE(r->lstat("d").value.isDir());
    EXPECT_EQ(statPath(sb.base + "/missing").err.kind(), errKind::notExist);
}

// Workers create, write, rename, list and remove below "d" while an attacker keeps
// exchanging "d" with a link to the outside folder. Nothing outside may change.
TEST(rootfs, concurrencyNeverEscapesThroughSwappedDirectories) {
    for (auto how : resolvers()) {
        SCOPED_TRACE(nameOf(how));
        sandbox sb;
        fs::create_directories(sb.in("d/sub"));
        sb.write(sb.in("d/sub/seed"), "s");
        sb.link(sb.outside, "swap");
        auto before = sb.snapshot();
        auto r = openRoot(sb, how);
        constexpr int rounds = 400;
        std::atomic<int> escapes{0};

        std::thread attacker([&] {
            int dir = ::open(sb.rootDir.c_str(), O_RDONLY | O_DIRECTORY);
            for (int i = 0; i < rounds * 4; ++i) {
#ifdef RENAME_EXCHANGE
                ::renameat2(dir, "d", dir, "swap", RENAME_EXCHANGE);
#else
                ::renameat(dir, "d", dir, "parked");
                ::renameat(dir, "swap", dir, "d");
                ::renameat(dir, "d", dir, "swap");
                ::renameat(dir, "parked", dir, "d");
#endif
            }
            ::close(dir);
        });
        auto worker = [&](int id) {
            std::string me = std::to_string(id);
            for (int i = 0; i < rounds; ++i) {
                std::string n = "d/w" + me + "-" + std::to_string(i % 3);
                if (auto [f, err] = r->openFile(n, O_WRONLY | O_CREAT | O_TRUNC, 0644); !err) {
                    (void)f->Write(std::string_view("data"));
                    (void)f->close();
                }
                (void)r->rename(n, n + "r");
                (void)r->renameNoReplace(n + "r", "d/sub/" + me);
                (void)r->mkdirAll("d/sub/m" + me + "/deep", 0755);
                (void)r->mkdir("d/k" + me, 0755);
                (void)r->readDir("d");
                (void)r->readFile("d/sub/seed", 10);
                (void)r->lstat("d/sub/seed");
                // Only the folder outside holds sub/deep: seeing it would be an escape.
                if (!r->openStat("d/sub/deep", O_RDONLY, 0).err || !r->lstat("d/sub/deep").err) escapes++;
                if (auto [f, err] = r->openFile("d/sub", O_RDONLY | O_DIRECTORY, 0); !err)
                    for (const auto& e : f->readdirKinds(0).value) escapes += e.name == "deep";
                (void)r->remove("d/sub/" + me);
                (void)r->remove("d/k" + me);
                (void)r->removeAll("d/sub/m" + me);
                (void)r->removeAll(n + "r");
            }
        };
        std::vector<std::thread> workers;
        for (int id = 0; id < 4; ++id) workers.emplace_back(worker, id);
        for (auto& t : workers) t.join();
        attacker.join();
        EXPECT_EQ(sb.snapshot(), before);
        EXPECT_EQ(escapes.load(), 0);
    }
}

}  // namespace
}  // namespace tolvo::rootfs
