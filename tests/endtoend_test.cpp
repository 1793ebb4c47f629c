// The WebDAV behaviours that matter, through the real executable over a socket.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "properties.h"
#include "testing.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using testing::httpCall;

struct server {
    testing::hostedFolder folder;
    int port = testing::freePort();
    std::unique_ptr<testing::child> process;
    explicit server(const std::function<void(const testing::hostedFolder&)>& prepare = {}) {
        if (prepare) prepare(folder);
        process = std::make_unique<testing::child>(std::vector<std::string>{testing::serverPath()});
        process->writeInput(testing::configLine(folder.path, port));
        EXPECT_EQ(process->readLine(20s), "{\"event\":\"listening\"}\n");
    }
    ~server() {
        process->closeInput();
        EXPECT_EQ(process->wait(20s), 0);
    }
};

std::string proppatch(const std::string& value) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:set><D:prop><x:note>" + value +
           "</x:note></D:prop></D:set></D:propertyupdate>";
}

const std::string lockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

TEST(webdav, endToEndPropertiesFollowMovesCopiesAndDeletes) {
    server s;
    ASSERT_EQ(httpCall(s.port, "MKCOL", "/dav/Clips").status, 201);
    ASSERT_EQ(httpCall(s.port, "PUT", "/dav/Clips/A.mov", "aaaa").status, 201);
    ASSERT_EQ(httpCall(s.port, "PROPPATCH", "/dav/Clips/A.mov", proppatch("one")).status, 207);
    EXPECT_EQ(httpCall(s.port, "MOVE", "/dav/Clips", "", {{"Destination", "/dav/Moved"}}).status, 201);
    EXPECT_EQ(httpCall(s.port, "COPY", "/dav/Moved/A.mov", "", {{"Destination", "/dav/copy.mov"}}).status, 201);
    auto file = s.folder.read(".tolvo-server/properties.json");
    EXPECT_NE(file.find("\"moved/a.mov\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"copy.mov\""), std::string::npos) << file;
    EXPECT_EQ(file.find("clips/a.mov"), std::string::npos) << file;
    auto listing = httpCall(s.port, "PROPFIND", "/dav/copy.mov", "", {{"Depth", "0"}});
    EXPECT_EQ(listing.status, 207);
    EXPECT_NE(listing.body.find("one"), std::string::npos) << listing.body;
    EXPECT_EQ(httpCall(s.port, "DELETE", "/dav/Moved").status, 204);
    file = s.folder.read(".tolvo-server/properties.json");
    EXPECT_EQ(file.find("moved/a.mov"), std::string::npos) << file;
    EXPECT_TRUE(s.folder.stageEntries().empty());
}

TEST(webdav, endToEndLocksUsePathKeysAndRootIsProtected) {
    server s;
    ASSERT_EQ(httpCall(s.port, "PUT", "/dav/A.mov", "x").status, 201);
    auto lock = httpCall(s.port, "LOCK", "/dav/A.mov", lockBody, {{"Timeout", "Second-7200"}});
    ASSERT_EQ(lock.status, 200) << lock.body;
    EXPECT_NE(lock.body.find("Second-3600"), std::string::npos) << lock.body;
    EXPECT_EQ(httpCall(s.port, "PUT", "/dav/a.mov", "other").status, 423);   // same lock key
    auto token = lock.header("Lock-Token");
    EXPECT_EQ(httpCall(s.port, "PUT", "/dav/A.mov", "mine", {{"If", "(" + token + ")"}}).status, 204);
    EXPECT_EQ(s.folder.read("A.mov"), "mine");
    EXPECT_EQ(httpCall(s.port, "UNLOCK", "/dav/A.mov", "", {{"Lock-Token", token}}).status, 204);
    for (auto m : {"PUT", "MKCOL", "DELETE"}) {
        auto rec = httpCall(s.port, m, "/dav/");
        EXPECT_EQ(rec.status, 403) << m;
        EXPECT_EQ(rec.body, "The hosted root cannot be replaced\n");
    }
    auto root = httpCall(s.port, "PROPFIND", "/dav/", "", {{"Depth", "1"}});
    EXPECT_EQ(root.status, 207);
    EXPECT_EQ(root.body.find(".tolvo-server"), std::string::npos) << root.body;
    EXPECT_EQ(httpCall(s.port, "GET", "/dav/.tolvo-server/volume").status, 400);
    EXPECT_EQ(httpCall(s.port, "PROPFIND", "/dav/", "", {{"Depth", "infinity"}}).status, 403);
}

TEST(webdav, endToEndPropertyStoreLimit) {
    // A stored value whose file lies 40,000 bytes below the 4 MiB limit.
    std::string head = "{\"big\":[{\"XMLName\":{\"Space\":\"urn:x\",\"Local\":\"n\"},\"Lang\":\"\",\"InnerXML\":\"";
    std::string tail = "\"}]}";
    std::size_t quads = (maxPropertiesBytes - 40000 - head.size() - tail.size()) / 4;
    std::string text = head;
    for (std::size_t i = 0; i < quads; i++) text += "dnZ2";
    text += tail;
    server s([&](const testing::hostedFolder& f) {
        f.write(".tolvo-server/properties.json", text);
        f.write("big", "x");   // the start drops the properties of a missing file
    });
    ASSERT_EQ(httpCall(s.port, "PUT", "/dav/a", "x").status, 201);
    EXPECT_EQ(httpCall(s.port, "PROPPATCH", "/dav/a", proppatch(std::string(70000, 'v'))).status, 413);   // body limit
    EXPECT_EQ(httpCall(s.port, "PROPPATCH", "/dav/a", proppatch(std::string(20000, 'v'))).status, 207);
    EXPECT_EQ(httpCall(s.port, "PROPPATCH", "/dav/a", proppatch(std::string(20000, 'w'))).status, 207);   // replaced
    EXPECT_EQ(httpCall(s.port, "PUT", "/dav/b", "x").status, 201);
    auto over = httpCall(s.port, "PROPPATCH", "/dav/b", proppatch(std::string(20000, 'v')));
    EXPECT_EQ(over.status, 500);
    auto after = s.folder.read(".tolvo-server/properties.json");
    EXPECT_LE(after.size(), maxPropertiesBytes);
    EXPECT_EQ(after.find("\"b\""), std::string::npos);
    EXPECT_TRUE(s.folder.stageEntries().empty());
}

TEST(webdav, endToEndRunningUploadReservesItsPath) {
    server s;
    ASSERT_EQ(httpCall(s.port, "MKCOL", "/dav/dir").status, 201);
    int fd = testing::connectLoopback(s.port);
    ASSERT_GE(fd, 0);
    std::string head = "PUT /dav/dir/file HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                       "Authorization: Basic ZWRpdG9yOnMzY3JldA==\r\n\r\nhalf";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The stats event counts the upload once it holds its reservation; a probe request
    // of its own could take the reservation first.
    std::string stats;
    for (int i = 0; i < 10 && stats.find("\"transfers\":1") == std::string::npos; i++) stats = s.process->readLine(5s);
    ASSERT_NE(stats.find("\"transfers\":1"), std::string::npos) << stats;
    auto del = httpCall(s.port, "DELETE", "/dav/dir");
    EXPECT_EQ(del.status, 423);
    EXPECT_EQ(del.body, "Another operation is modifying this path\n");
    EXPECT_EQ(httpCall(s.port, "PUT", "/dav/DIR/FILE", "x").status, 423);
    EXPECT_EQ(httpCall(s.port, "PUT", "/dav/dir/other", "x").status, 201);
    EXPECT_EQ(httpCall(s.port, "PROPFIND", "/dav/dir", "", {{"Depth", "1"}}).status, 207);
    EXPECT_FALSE(s.folder.exists("dir/file"));   // nothing under its name before the body is complete
    ::send(fd, "-rest!", 6, MSG_NOSIGNAL);
    char buf[512];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 201");
    EXPECT_EQ(s.folder.read("dir/file"), "half-rest!");
    EXPECT_EQ(httpCall(s.port, "DELETE", "/dav/dir").status, 204);
}

}  // namespace
}  // namespace tolvo
