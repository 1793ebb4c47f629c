#include "properties.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

webdav::Property prop(std::string local, std::string value) {
    return {{"urn:x", std::move(local)}, "", std::move(value)};
}

struct store {
    testing::hostedFolder folder;
    std::unique_ptr<storage> s;
    store() { reopen(); }
    void reopen() {
        s.reset();
        auto opened = openStorage(folder.path, testing::testVolumeID);
        ASSERT_FALSE(opened.err) << opened.err.text();
        s = std::move(opened.value);
    }
    properties& props() { return *s->props; }
    // set stores list under key and makes key a folder, so the start-up sweep keeps it.
    void set(const std::string& key, std::vector<webdav::Property> list) {
        folder.mkdir(key);
        ASSERT_FALSE(props().update([&](propertyMap& m) {
            m[key] = std::make_shared<const propertyList>(list);
            return error();
        }));
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        std::lock_guard lock(props().mu);
        for (auto& [k, v] : *props().items) out.push_back(k);
        return out;
    }
};

TEST(properties, firstChangeCreatesPrivateFileAndRoundTrips) {
    store st;
    EXPECT_FALSE(st.folder.exists(".tolvo-server/properties.json"));
    st.set("media/clip.mov", {prop("a", "<b>x</b>"), prop("empty", "")});
    struct stat info{};
    ASSERT_EQ(::stat(st.folder.at(".tolvo-server/properties.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(st.folder.read(".tolvo-server/properties.json"),
              "{\"media/clip.mov\":[{\"XMLName\":{\"Space\":\"urn:x\",\"Local\":\"a\"},\"Lang\":\"\",\"InnerXML\":"
              "\"PGI+eDwvYj4=\"},{\"XMLName\":{\"Space\":\"urn:x\",\"Local\":\"empty\"},\"Lang\":\"\",\"InnerXML\":null}]}");
    st.reopen();
    auto list = st.props().list("media/clip.mov");
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].InnerXML, "<b>x</b>");
    EXPECT_TRUE(st.folder.stageEntries().empty());
}

TEST(properties, loadRefusesBadFiles) {
    std::string big = "{\"a\":[]" + std::string(maxPropertiesBytes - 9, ' ') + "}";
    ASSERT_EQ(big.size(), maxPropertiesBytes - 1);
    struct { std::string name, content; bool ok; } cases[] = {
        {"exact limit", big + " ", true}, {"one byte more", big + "  ", false}, {"null", "null", false},
        {"array", "[]", false}, {"bad base64", "{\"a\":[{\"InnerXML\":\"!!\"}]}", false},
        {"wrong type", "{\"a\":[{\"Lang\":1}]}", false}, {"truncated", "{\"a\":[", false},
        {"empty object", " {} ", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::hostedFolder h;
        h.write(".tolvo-server/properties.json", tc.content);
        auto [s, err] = openStorage(h.path, testing::testVolumeID);
        EXPECT_EQ(!err, tc.ok) << err.text();
        if (!tc.ok) {
            EXPECT_EQ(err.text(), "invalid WebDAV properties file");
        }
    }
    testing::hostedFolder dir;
    dir.mkdir(".tolvo-server/properties.json");
    EXPECT_EQ(openStorage(dir.path, testing::testVolumeID).err.text(), "invalid WebDAV properties file");
}

TEST(properties, oversizedChangeLeavesMemoryAndFile) {
    store st;
    st.set("a", {prop("a", "1")});
    auto before = st.folder.read(".tolvo-server/properties.json");
    auto err = st.props().update([&](propertyMap& m) {
        m["b"] = std::make_shared<const propertyList>(propertyList{prop("huge", std::string(maxPropertiesBytes, 'x'))});
        return error();
    }).err;
    EXPECT_TRUE(err.is(errPropertyLimit));
    EXPECT_EQ(err.text(), "WebDAV property storage limit reached");
    EXPECT_EQ(st.keys(), std::vector<std::string>{"a"});
    EXPECT_EQ(st.folder.read(".tolvo-server/properties.json"), before);
    EXPECT_TRUE(st.folder.stageEntries().empty());
}

TEST(properties, relocateFollowsTrees) {
    store st;
    for (auto key : {"media", "media/cl/a", "media/clip", "media/clip/b", "dest/x"}) st.set(key, {prop("p", key)});
    auto expectKeys = [&](std::vector<std::string> want) { EXPECT_EQ(st.keys(), want); };
    // Moving a tree drops what was at the target and keeps "media/clip" apart from "media/cl".
    ASSERT_FALSE(st.props().relocate("Media/Cl", "Dest", true, true));
    expectKeys({"dest/a", "media", "media/clip", "media/clip/b"});
    // A shallow copy copies only the entry itself.
    ASSERT_FALSE(st.props().relocate("media", "copy", false, false));
    expectKeys({"copy", "dest/a", "media", "media/clip", "media/clip/b"});
    ASSERT_FALSE(st.props().relocate("media/clip", "copy2", false, true));
    expectKeys({"copy", "copy2", "copy2/b", "dest/a", "media", "media/clip", "media/clip/b"});
    ASSERT_FALSE(st.props().relocate("MEDIA", "", true, true));
    expectKeys({"copy", "copy2", "copy2/b", "dest/a"});
    EXPECT_EQ((*st.props().list("copy2/b"))[0].InnerXML, "media/clip/b");
    for (auto path : {"copy", "copy2/b", "dest/a"}) st.folder.mkdir(path);
    st.reopen();
    expectKeys({"copy", "copy2", "copy2/b", "dest/a"});
}

TEST(properties, proppatchAppliesInstructionsInOrder) {
    testing::served s;
    s.folder.write("clip.mov", "x");
    auto set = [](std::string local, std::string value) {
        return "<D:set><D:prop><x:" + local + ">" + value + "</x:" + local + "></D:prop></D:set>";
    };
    auto remove = [](std::string local) { return "<D:remove><D:prop><x:" + local + "/></D:prop></D:remove>"; };
    struct { std::string name, instructions, want; } steps[] = {   // want: n=value pairs in name order
        {"later value wins", set("n", "1") + set("n", "2") + set("m", "a"), "m=a n=2"},
        {"absent removal", remove("absent"), "m=a n=2"},
        {"set then remove", set("n", "3") + remove("n"), "m=a"},
        {"remove then set", remove("n") + set("n", "4"), "m=a n=4"},
        {"last ones removed", remove("m") + remove("n"), ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto rec = s.call("PROPPATCH", "/dav/clip.mov",
                          "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\">" +
                              step.instructions + "</D:propertyupdate>");
        EXPECT_EQ(rec.status, 207);
        EXPECT_NE(rec.body.find("HTTP/1.1 200 OK"), std::string::npos) << rec.body;
        std::map<std::string, std::string> stored;
        for (const auto& p : *s.store->props->list("clip.mov")) stored[p.XMLName.Local] = p.InnerXML;
        std::string got;
        for (const auto& [k, v] : stored) got += (got.empty() ? "" : " ") + k + "=" + v;
        EXPECT_EQ(got, step.want);
    }
    // No properties left means no member at all.
    EXPECT_EQ(s.folder.read(".tolvo-server/properties.json"), "{}");
}

}  // namespace
}  // namespace tolvo
