#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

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
