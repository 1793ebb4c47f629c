#include "service.h"

#include <gtest/gtest.h>

#include "properties.h"
#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

using hdrs = std::vector<std::pair<std::string, std::string>>;

std::string proppatch(const std::string& value) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:set><D:prop><x:note>" + value +
           "</x:note></D:prop></D:set></D:propertyupdate>";
}

TEST(staged, putCreatesThenReplaces) {
    testing::served s;
    auto created = s.call("PUT", "/dav/clip.mov", "first");
    EXPECT_EQ(created.status, 201);
    EXPECT_FALSE(created.headers.get("ETag").empty());
    EXPECT_EQ(s.folder.read("clip.mov"), "first");
    auto replaced = s.call("PUT", "/dav/clip.mov", "second!");
    EXPECT_EQ(replaced.status, 204);
    EXPECT_TRUE(replaced.body.empty());
    EXPECT_FALSE(replaced.headers.get("ETag").empty());
    EXPECT_EQ(s.folder.read("clip.mov"), "second!");
    EXPECT_EQ(replaced.headers.get("X-Content-Type-Options"), "nosniff");   // security headers survive
    EXPECT_TRUE(s.folder.stageEntries().empty());
}

TEST(staged, preconditions) {
    testing::served s;
    s.folder.write("old.txt", "0123456789abcdef");
    s.folder.mkdir("folder");
    auto info = s.store->check("old.txt").value;
    auto tag = webdav::etagOf(toFileInfo(info));
    struct { std::string method, target; hdrs headers; int status; std::string body; } cases[] = {
        {"PUT", "/dav/folder", {}, 412, "Destination already exists\n"},
        {"PUT", "/dav/new1", {{"If-None-Match", "*"}}, 201, ""},
        {"PUT", "/dav/old.txt", {{"If-None-Match", "*"}}, 412, "Destination already exists\n"},
        {"PUT", "/dav/new2", {{"If-Match", "*"}}, 412, "Destination already exists\n"},
        {"PUT", "/dav/old.txt", {{"If-Match", "\"stale\""}}, 412, "Destination already exists\n"},
        {"PUT", "/dav/old.txt", {{"If-Match", "W/" + tag}}, 412, "Destination already exists\n"},
        {"PUT", "/dav/old.txt", {{"If-Match", "\"x\", " + tag}}, 204, ""},
        {"PUT", "/dav/missing/new", {}, 409, "Destination parent is unavailable\n"},
        {"COPY", "/dav/new1", {{"Destination", "/dav/new3"}, {"Overwrite", "F"}}, 201, ""},
        {"COPY", "/dav/new1", {{"Destination", "/dav/new3"}, {"Overwrite", "F"}}, 412, "Destination already exists\n"},
        {"COPY", "/dav/new1", {{"Destination", "/dav/new3"}, {"Overwrite", "T"}}, 204, ""},
        {"COPY", "/dav/new1", {{"Destination", "/dav/folder"}}, 409, "Replacing a directory using COPY is not supported\n"},
        {"COPY", "/dav/folder", {{"Destination", "/dav/new3"}}, 409, "Could not commit the transfer to the hosted folder\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.target);
        auto rec = s.call(tc.method, tc.target, "content", tc.headers);
        EXPECT_EQ(rec.status, tc.status);
        if (!tc.body.empty()) {
            EXPECT_EQ(rec.body, tc.body);
        }
        EXPECT_TRUE(s.folder.stageEntries().empty());
    }
    EXPECT_EQ(s.folder.read("new3"), "content");   // the folder did not replace the file
    EXPECT_FALSE(s.folder.exists("missing"));
}

TEST(staged, copyCarriesContentAndProperties) {
    testing::served s;
    s.folder.write("tree/a.txt", "A");
    s.folder.write("tree/sub/b.txt", "B");
    s.folder.write("target.txt", "old");
    ASSERT_EQ(s.call("PROPPATCH", "/dav/tree/a.txt", proppatch("pa")).status, 207);
    ASSERT_EQ(s.call("PROPPATCH", "/dav/tree/sub/b.txt", proppatch("pb")).status, 207);
    // A folder opens only for reading, so its own entry is seeded in the store.
    ASSERT_FALSE(s.store->props->update([](propertyMap& m) {
        m["tree"] = std::make_shared<propertyList>(propertyList{webdav::Property{{"urn:x", "note"}, "", "pt"}});
        return error();
    }));
    ASSERT_EQ(s.call("PROPPATCH", "/dav/target.txt", proppatch("stale")).status, 207);

    auto file = s.call("COPY", "/dav/tree/a.txt", "", {{"Destination", "/dav/target.txt"}});
    EXPECT_EQ(file.status, 204);
    EXPECT_EQ(s.folder.read("target.txt"), "A");
    EXPECT_EQ((*s.store->props->list("target.txt"))[0].InnerXML, "pa");

    EXPECT_EQ(s.call("COPY", "/dav/tree", "", {{"Destination", "/dav/deep"}}).status, 201);
    EXPECT_EQ(s.folder.read("deep/sub/b.txt"), "B");
    EXPECT_EQ((*s.store->props->list("deep/sub/b.txt"))[0].InnerXML, "pb");

    EXPECT_EQ(s.call("COPY", "/dav/tree", "", {{"Destination", "/dav/shallow"}, {"Depth", "0"}}).status, 201);
    EXPECT_TRUE(s.folder.exists("shallow"));
    EXPECT_FALSE(s.folder.exists("shallow/a.txt"));
    EXPECT_TRUE(s.store->props->list("shallow/a.txt")->empty());
    ASSERT_EQ(s.store->props->list("shallow")->size(), 1u);   // the folder's own properties come along
    EXPECT_EQ((*s.store->props->list("shallow"))[0].InnerXML, "pt");

    EXPECT_EQ(s.call("COPY", "/dav/nothing", "", {{"Destination", "/dav/x"}}).status, 404);
    EXPECT_TRUE(s.folder.stageEntries().empty());
}

TEST(staged, cancelledUploadLeavesDestination) {
    testing::served s;
    s.folder.write("clip.mov", "old");
    auto r = http::makeRequest("PUT", "/dav/clip.mov", std::string(1 << 20, 'x'));
    r.headers.set("Authorization", "Basic ZWRpdG9yOnMzY3JldA==");
    auto c = withCancel(background());
    r.ctx = c.ctx;
    c.cancel();
    http::recorder rec;
    s.svc->ServeHTTP(rec, r);
    EXPECT_EQ(s.folder.read("clip.mov"), "old");
    EXPECT_TRUE(s.folder.stageEntries().empty());
    EXPECT_EQ(s.svc->transfers.load(), 0);
}

}  // namespace
}  // namespace tolvo
