#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/webdav.h"
#include "properties.h"
#include "service.h"
#include "testing.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

TEST(storage, davFSResolvesStagedPathsBeneathTheStageName) {
    davFS d;
    d.stagedFrom = "clips/a";
    d.stagedTo = ".tolvo-server/upload-00000000000000000000000000000000";
    struct { std::string_view in, want; } cases[] = {
        {"/clips/a", ".tolvo-server/upload-00000000000000000000000000000000"},
        {"/clips/a/x/y", ".tolvo-server/upload-00000000000000000000000000000000/x/y"},
        {"/clips/ab", "clips/ab"}, {"/clips/A", "clips/A"}, {"/", "."},
    };
    for (const auto& tc : cases) EXPECT_EQ(d.resolve(tc.in).value, tc.want) << tc.in;
    EXPECT_EQ(d.resolve("/a:b").err.kind(), errKind::invalid);
}

TEST(storage, davFSProtectsTheRootAndHidesItsOwnState) {
    testing::served s;
    s.folder.write("visible.txt", "x");
    s.folder.write(".hidden-by-dot", "x");
    s.folder.write("sub/.TOLVO-SERVER/inner", "x");
    fs::create_symlink(s.folder.at("visible.txt"), s.folder.at("link.txt"));
    ::mkfifo(s.folder.at("pipe").c_str(), 0600);
    davFS d;
    d.storage = s.store.get();
    context ctx;
    auto root = d.OpenFile(ctx, "/", O_RDONLY, 0);
    ASSERT_FALSE(root.err);
    auto [entries, err] = root.value->Readdir(0);
    std::set<std::string> names;
    for (auto& e : entries) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{".hidden-by-dot", "sub", "visible.txt"}));
    auto sub = d.OpenFile(ctx, "/sub", O_RDONLY, 0);
    ASSERT_FALSE(sub.err);
    EXPECT_TRUE(sub.value->Readdir(1).value.empty());   // only the hidden entry: end of directory
    // However the hidden entries are ordered, one-entry batches skip them all.
    s.folder.write("mixed/.Tolvo-Server/inner", "x");
    s.folder.write("mixed/shown", "x");
    for (auto n : {"l1", "l2", "l3"}) fs::create_symlink(s.folder.at("visible.txt"), s.folder.at(std::string("mixed/") + n));
    ::mkfifo(s.folder.at("mixed/pipe").c_str(), 0600);
    auto mixed = d.OpenFile(ctx, "/mixed", O_RDONLY, 0);
    ASSERT_FALSE(mixed.err);
    auto first = mixed.value->Readdir(1);
    ASSERT_EQ(first.value.size(), 1u) << first.err.text();
    EXPECT_EQ(first.value[0].name, "shown");
    EXPECT_TRUE(mixed.value->Readdir(1).value.empty());
    for (int flags : {O_RDWR, O_WRONLY, O_RDONLY | O_CREAT, O_RDONLY | O_TRUNC})
        EXPECT_EQ(d.OpenFile(ctx, "/", flags, 0).err.kind(), errKind::permission) << flags;
    EXPECT_EQ(d.RemoveAll(ctx, "/").kind(), errKind::permission);
    EXPECT_EQ(d.Rename(ctx, "/", "/x").kind(), errKind::permission);
    EXPECT_EQ(d.Rename(ctx, "/visible.txt", "/").kind(), errKind::permission);
    EXPECT_EQ(d.Stat(ctx, "/link.txt").err.kind(), errKind::permission);
    EXPECT_EQ(d.Stat(ctx, "/pipe").err.kind(), errKind::permission);
}

// openWithin runs OpenFile on its own thread and gives up after a few seconds, opening
// a named pipe at fifo for writing so that an open blocked on it returns.
result<std::unique_ptr<webdav::File>> openWithin(davFS& d, std::string_view name, int flags, const std::string& fifo) {
    auto pending = std::async(std::launch::async, [&] { return d.OpenFile(context(), name, flags, 0); });
    if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << "OpenFile of " << name << " blocked";
        int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    }
    return pending.get();
}

// An existing entry is checked by the open itself: whatever it reached must be a
// directory or a regular file, with no link on the way.
TEST(storage, davFSOpenRefusesWhatCheckRefuses) {
    testing::served s;
    testing::tempDir outside;
    s.folder.write("media/clip.mov", "0123456789");
    ::mkfifo(s.folder.at("media/pipe").c_str(), 0600);
    fs::create_symlink(s.folder.at("media/clip.mov"), s.folder.at("media/alias.mov"));
    fs::create_symlink(s.folder.at("media"), s.folder.at("linked"));
    fs::create_symlink(outside.path, s.folder.at("media/away"));
    davFS d;
    d.storage = s.store.get();
    struct { std::string_view name; int flags; errKind want; } cases[] = {
        {"/media/pipe", O_RDONLY, errKind::permission}, {"/media/pipe", O_RDWR, errKind::permission},
        {"/media/alias.mov", O_RDONLY, errKind::permission}, {"/linked/clip.mov", O_RDONLY, errKind::permission},
        {"/media/away/x", O_RDONLY, errKind::permission}, {"/media/missing", O_RDONLY, errKind::notExist},
        {"/media/clip.mov/x", O_RDONLY, errKind::other}, {"/media/a:b", O_RDONLY, errKind::invalid},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + " " + std::to_string(tc.flags));
        auto [f, err] = openWithin(d, tc.name, tc.flags, s.folder.at("media/pipe"));
        ASSERT_TRUE(err);
        EXPECT_EQ(err.kind(), tc.want) << err.text();
        EXPECT_EQ(err.kind(), d.Stat(context(), tc.name).err.kind()) << "Stat and OpenFile agree";
    }
    auto [f, err] = d.OpenFile(context(), "/media/clip.mov", O_RDONLY, 0);
    ASSERT_FALSE(err) << err.text();
    char buf[16];
    EXPECT_EQ(f->Read(buf).n, 10u);
    fs::rename(s.folder.path, outside.at("moved"));
    fs::create_directory(s.folder.path);
    EXPECT_TRUE(d.OpenFile(context(), "/", O_RDONLY, 0).err.is(errStorageUnavailable));
    fs::remove(s.folder.path);
    fs::rename(outside.at("moved"), s.folder.path);
}

// The information taken at open answers Stat only until the file is written.
TEST(storage, davFSFileStatFollowsWrites) {
    testing::served s;
    s.folder.write("f.txt", "0123456789");
    davFS d;
    d.storage = s.store.get();
    auto [f, err] = d.OpenFile(context(), "/f.txt", O_RDWR, 0);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(f->Stat().value.size, 10);
    ASSERT_FALSE(f->Write(std::string_view("0123456789abcdef")).err);
    EXPECT_EQ(f->Stat().value.size, 16);
    EXPECT_FALSE(f->Close());
}

// listAll drains a listing: each child's name, or its name and the error kind it met.
std::vector<std::string> listAll(webdav::Listing& l, const std::vector<std::string>& order) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < order.size() + 4; i++) {
        auto [child, err] = l.Next();
        if (err.is(errEOF)) break;
        if (err) out.push_back("error " + std::to_string(int(err.kind())));
        else out.push_back(child.info.name + (child.info.isDir() ? "/" : ""));
    }
    return out;
}

// A listing looks at each child through the folder when its turn comes: one that has
// become a link, a pipe or nothing since the names were read is refused as the per-path
// check refuses it, and one that has become a folder is listed as the folder it is now.
// What Readdir hides never shows, and a name no request could use is refused.
TEST(storage, davFSListingLooksAtEachChildThroughTheFolder) {
    testing::tempDir outside;
    std::ofstream(outside.at("secret")) << "outside";
    const auto perm = std::to_string(int(errKind::permission)), gone = std::to_string(int(errKind::notExist));
    struct { std::string what; std::function<void(const std::string&)> replace; std::string victim; } cases[] = {
        {"link", [&](const std::string& p) { fs::remove(p); fs::create_symlink(outside.at("secret"), p); }, "error " + perm},
        {"pipe", [](const std::string& p) { fs::remove(p); ::mkfifo(p.c_str(), 0600); }, "error " + perm},
        {"gone", [](const std::string& p) { fs::remove(p); }, "error " + gone},
        {"folder", [](const std::string& p) { fs::remove(p); fs::create_directory(p); }, "victim/"},
        {"unchanged", [](const std::string&) {}, "victim"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        testing::served s;
        s.folder.write("d/victim", "inside");
        s.folder.write("d/other", "x");
        s.folder.write("d/a:b", "x");
        s.folder.write("d/.Tolvo-Server/inner", "x");
        s.folder.write("d/sub/inner", "x");
        fs::create_symlink(outside.at("secret"), s.folder.at("d/away"));
        ::mkfifo(s.folder.at("d/pipe").c_str(), 0600);
        davFS d;
        d.storage = s.store.get();
        auto [dir, err] = d.OpenFile(context(), "/d", O_RDONLY, 0);
        ASSERT_FALSE(err) << err.text();
        auto [listing, lerr] = dir->List();
        ASSERT_FALSE(lerr) << lerr.text();
        tc.replace(s.folder.at("d/victim"));
        const std::vector<std::string> want{"error " + std::to_string(int(errKind::invalid)), "other", "sub/", tc.victim};
        EXPECT_EQ(listAll(*listing, want), want);
        listing.reset();
        EXPECT_FALSE(dir->Close());
    }
}

// Each child carries its dead properties from the store and its cached media facts,
// found by its path key, without an open of its own.
TEST(storage, davFSListingCarriesEachChildsProperties) {
    testing::served s;
    s.folder.write("Clips/Take.mov", "0123456789");
    s.folder.write("Clips/plain.txt", "x");
    ASSERT_EQ(s.call("PROPPATCH", "/dav/Clips/Take.mov",
                     "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><z:tag xmlns:z='urn:z'>red</z:tag></D:prop></D:set>"
                     "</D:propertyupdate>").status, 207);
    davFS d;
    d.storage = s.store.get();
    auto [dir, err] = d.OpenFile(context(), "/Clips", O_RDONLY, 0);
    ASSERT_FALSE(err) << err.text();
    auto [listing, lerr] = dir->List();
    ASSERT_FALSE(lerr);
    auto first = listing->Next();
    ASSERT_FALSE(first.err) << first.err.text();
    EXPECT_EQ(first.value.info.name, "Take.mov");
    EXPECT_EQ(first.value.info.size, 10);
    ASSERT_EQ(first.value.dead.size(), 1u);
    EXPECT_EQ(first.value.dead.begin()->second.InnerXML, "red");
    auto second = listing->Next();
    ASSERT_FALSE(second.err);
    EXPECT_EQ(second.value.info.name, "plain.txt");
    EXPECT_TRUE(second.value.dead.empty());
    EXPECT_TRUE(listing->Next().err.is(errEOF));

    // At the top, and beside a folder whose name the other's key begins with.
    s.folder.write("Clips2/x.mov", "x");
    s.folder.write("A.mov", "x");
    ASSERT_EQ(s.call("PROPPATCH", "/dav/A.mov",
                     "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><z:tag xmlns:z='urn:z'>top</z:tag></D:prop></D:set>"
                     "</D:propertyupdate>").status, 207);
    for (std::string folder : {"/", "/Clips2"}) {
        SCOPED_TRACE(folder);
        auto [f, ferr] = d.OpenFile(context(), folder, O_RDONLY, 0);
        ASSERT_FALSE(ferr);
        auto [l, err2] = f->List();
        ASSERT_FALSE(err2);
        auto child = l->Next();
        ASSERT_FALSE(child.err);
        EXPECT_EQ(child.value.dead.size(), folder == "/" ? 1u : 0u) << child.value.info.name;
    }
}

TEST(storage, davFSMasksPermissions) {
    testing::served s;
    auto old = ::umask(0);
    davFS d;
    d.storage = s.store.get();
    context ctx;
    ASSERT_FALSE(d.Mkdir(ctx, "/dir", 0777));
    auto f = d.OpenFile(ctx, "/dir/f", O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_FALSE(f.err);
    f.value->Close();
    ::umask(old);
    struct stat st{};
    ::stat(s.folder.at("dir").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    ::stat(s.folder.at("dir/f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(storage, davFSRequestFilesStopWhenCancelled) {
    testing::served s;
    s.folder.write("f", std::string(1000, 'x'));
    davFS d;
    d.storage = s.store.get();
    auto c = withCancel(background());
    auto f = d.OpenFile(c.ctx, "/f", O_RDONLY, 0);
    ASSERT_FALSE(f.err);
    char buf[10];
    EXPECT_EQ(f.value->Read(buf).n, 10u);
    c.cancel();
    EXPECT_TRUE(f.value->Read(buf).err.is(errCanceled));
    EXPECT_TRUE(f.value->Write(std::span<const char>(buf, 1)).err.is(errCanceled));
    EXPECT_NE(dynamic_cast<webdav::DeadPropsHolder*>(f.value.get()), nullptr);
    d.stagedFrom = "f";
    d.stagedTo = stageName();
    auto staged = d.OpenFile(background(), "/f", O_RDWR | O_CREAT, 0666);
    ASSERT_FALSE(staged.err);
    EXPECT_EQ(dynamic_cast<webdav::DeadPropsHolder*>(staged.value.get()), nullptr);   // stage files carry none
}

TEST(storage, davFSMoveLeavesItsTargetForTheRename) {
    testing::served s;
    s.folder.write("src.txt", "new");
    s.folder.write("dst.txt", "old");
    s.folder.write("other.txt", "x");
    davFS d;
    d.storage = s.store.get();
    d.moveTarget = "dst.txt";
    context ctx;
    // The handler removes an existing destination first; the rename must replace it in one step.
    EXPECT_FALSE(d.RemoveAll(ctx, "/dst.txt"));
    EXPECT_EQ(s.folder.read("dst.txt"), "old");
    EXPECT_FALSE(d.RemoveAll(ctx, "/other.txt"));
    EXPECT_FALSE(s.folder.exists("other.txt"));
    EXPECT_FALSE(d.Rename(ctx, "/src.txt", "/dst.txt"));
    EXPECT_EQ(s.folder.read("dst.txt"), "new");
}

TEST(storage, lockOfMissingPathCreatesEmptyFile) {
    testing::served s;
    auto rec = s.call("LOCK", "/dav/new.mov",
                      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                      "<D:locktype><D:write/></D:locktype></D:lockinfo>");
    EXPECT_EQ(rec.status, 201) << rec.body;
    EXPECT_TRUE(s.folder.exists("new.mov"));
    EXPECT_EQ(s.folder.read("new.mov"), "");
}

TEST(storage, protectedPropertiesAreRefused) {
    testing::served s;
    s.folder.write("clip.mov", "x");
    auto body = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:t=\"urn:tolvo:media:v1\" "
                "xmlns:o=\"urn:other\"><D:set><D:prop><t:tolvo-catalog>x</t:tolvo-catalog><o:note>y</o:note>"
                "<o:tolvo-catalog>z</o:tolvo-catalog></D:prop></D:set></D:propertyupdate>";
    auto rec = s.call("PROPPATCH", "/dav/clip.mov", body);
    EXPECT_EQ(rec.status, 207);
    EXPECT_NE(rec.body.find("403"), std::string::npos) << rec.body;
    EXPECT_NE(rec.body.find("424"), std::string::npos) << rec.body;
    // Each group lists its names before its status: the refused name, 403, the others, 424.
    EXPECT_LT(rec.body.find("tolvo-catalog"), rec.body.find("403")) << rec.body;
    EXPECT_LT(rec.body.find("403"), rec.body.find("note")) << rec.body;
    EXPECT_LT(rec.body.find("note"), rec.body.find("424")) << rec.body;
    EXPECT_TRUE(s.store->props->list("clip.mov")->empty());
    auto other = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:o=\"urn:other\"><D:set><D:prop>"
                 "<o:tolvo-catalog>z</o:tolvo-catalog></D:prop></D:set><D:remove><D:prop><o:absent/></D:prop>"
                 "</D:remove></D:propertyupdate>";
    EXPECT_EQ(s.call("PROPPATCH", "/dav/clip.mov", other).status, 207);
    ASSERT_EQ(s.store->props->list("clip.mov")->size(), 1u);
    EXPECT_EQ((*s.store->props->list("clip.mov"))[0].InnerXML, "z");
}

}  // namespace
}  // namespace tolvo
