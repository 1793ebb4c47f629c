#include "service.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "properties.h"
#include "testing.h"

namespace tolvo {
namespace {

using hdrs = std::vector<std::pair<std::string, std::string>>;

TEST(webdav, methodTableAndRootProtection) {
    testing::served s;
    struct { std::string method, target; int status; std::string body; } cases[] = {
        {"POST", "/dav/a", 405, "Unsupported WebDAV method\n"},
        {"PATCH", "/dav/a", 405, "Unsupported WebDAV method\n"},
        {"put", "/dav/a", 405, "Unsupported WebDAV method\n"},
        {"PUT", "/dav/", 403, "The hosted root cannot be replaced\n"},
        {"MKCOL", "/dav/", 403, "The hosted root cannot be replaced\n"},
        {"DELETE", "/dav/", 403, "The hosted root cannot be replaced\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.target);
        auto rec = s.call(tc.method, tc.target);
        EXPECT_EQ(rec.status, tc.status);
        EXPECT_EQ(rec.body, tc.body);
    }
    auto lock = s.call("LOCK", "/dav/", "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                                        "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>");
    EXPECT_EQ(lock.status, 200) << lock.body;
}

TEST(webdav, propfindDepthMustBeFinite) {
    testing::served s;
    for (std::string depth : {"", "infinity", "2"}) {
        SCOPED_TRACE(depth);
        auto rec = s.call("PROPFIND", "/dav/", "", depth.empty() ? hdrs{} : hdrs{{"Depth", depth}});
        EXPECT_EQ(rec.status, 403);
        EXPECT_EQ(rec.headers.get("Content-Type"), "application/xml; charset=utf-8");
        EXPECT_EQ(rec.body, "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
    }
    EXPECT_EQ(s.call("PROPFIND", "/dav/", "", {{"Depth", "0"}}).status, 207);
    EXPECT_EQ(s.call("PROPFIND", "/dav/", "", {{"Depth", "1"}}).status, 207);
    auto big = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>" + std::string(70000, ' ');
    auto rec = s.call("PROPFIND", "/dav/", big, {{"Depth", "0"}});
    EXPECT_GE(rec.status, 400);
    EXPECT_LT(rec.status, 500);
}

TEST(webdav, optionsOfRootCarriesMediaHeader) {
    testing::served s;
    s.folder.write("a.txt", "x");
    auto root = s.call("OPTIONS", "/dav/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.headers.get("DAV"), "1, 2");
    EXPECT_EQ(root.headers.get("X-Tolvo-Media-API"), "1");
    EXPECT_FALSE(s.call("OPTIONS", "/dav/a.txt").headers.has("X-Tolvo-Media-API"));
}

TEST(webdav, destinationRules) {
    testing::served s;
    s.folder.write("a/f.txt", "x");
    struct { std::string dest; int status; } cases[] = {
        {"http://EXAMPLE.com/dav/b", 201}, {"/dav/c", 201},
        {"https://example.com/dav/d", 400}, {"http://other.com/dav/e", 400}, {"http://example.com/dav/f?x=1", 400},
        {"http://example.com/dav/g#x", 400}, {"http://u:p@example.com/dav/h", 400}, {"http://example.com/dav/", 400},
        {"http://example.com/elsewhere/i", 400}, {"http://example.com/dav/A", 400}, {"http://example.com/dav/a/sub", 400},
        {"/dav/a%zz", 400}, {"", 400}, {"/dav/j?#", 400},
        {"http://%65xample.com/dav/k", 400},   // host names compare as sent, not decoded
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.dest);
        auto rec = s.call("COPY", "/dav/a", "", {{"Destination", tc.dest}});
        EXPECT_EQ(rec.status, tc.status) << rec.body;
        if (tc.status == 400) {
            EXPECT_EQ(rec.body, "Invalid or overlapping WebDAV destination\n");
        }
    }
    EXPECT_EQ(s.call("COPY", "/dav/a/f.txt", "", {{"Destination", "/dav/a"}}).status, 400);   // a parent of the source
    // Over TLS the scheme must be https.
    for (auto [dest, status] : {std::pair{"https://Example.COM/dav/tls", 201}, {"http://example.com/dav/plain", 400}}) {
        auto r = http::makeRequest("COPY", "/dav/a/f.txt");
        r.tls = true;
        r.headers.set("Authorization", "Basic ZWRpdG9yOnMzY3JldA==");
        r.headers.set("Destination", dest);
        http::recorder rec;
        s.svc->ServeHTTP(rec, r);
        EXPECT_EQ(rec.status, status) << dest << ": " << rec.body;
    }
    EXPECT_TRUE(s.folder.exists("tls"));
    auto bad = s.call("MOVE", "/dav/a", "", {{"Destination", "/dav/z"}, {"Overwrite", "t"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid Overwrite header\n");
}

TEST(webdav, moveWithoutOverwriteReplacesAndPropertiesFollow) {
    testing::served s;
    s.folder.write("src.txt", "new");
    s.folder.write("dst.txt", "old");
    auto set = [&](const std::string& target, const std::string& value) {
        auto rec = s.call("PROPPATCH", target,
                          "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:set><D:prop>"
                          "<x:note>" + value + "</x:note></D:prop></D:set></D:propertyupdate>");
        ASSERT_EQ(rec.status, 207) << rec.body;
    };
    set("/dav/src.txt", "from-source");
    set("/dav/dst.txt", "from-dest");
    auto rec = s.call("MOVE", "/dav/src.txt", "", {{"Destination", "/dav/dst.txt"}});
    EXPECT_EQ(rec.status, 204) << rec.body;
    EXPECT_EQ(s.folder.read("dst.txt"), "new");
    EXPECT_FALSE(s.folder.exists("src.txt"));
    auto list = s.store->props->list("dst.txt");
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].InnerXML, "from-source");
    EXPECT_TRUE(s.store->props->list("src.txt")->empty());

    // A non-empty folder is never replaced: both sides stay as they were.
    s.folder.write("from/a.txt", "a");
    s.folder.write("full/b.txt", "b");
    auto onto = s.call("MOVE", "/dav/from", "", {{"Destination", "/dav/full"}, {"Overwrite", "T"}});
    EXPECT_EQ(onto.status, 403) << onto.body;
    EXPECT_EQ(s.folder.read("from/a.txt"), "a");
    EXPECT_EQ(s.folder.read("full/b.txt"), "b");
    EXPECT_FALSE(s.folder.exists("full/a.txt"));
}

TEST(webdav, mkcolBodiesAndEmptyOnlyDelete) {
    testing::served s;
    auto withBody = s.call("MKCOL", "/dav/new", "x");
    EXPECT_EQ(withBody.status, 415);
    EXPECT_EQ(withBody.body, "MKCOL request bodies are not supported\n");
    EXPECT_EQ(s.call("MKCOL", "/dav/chunked", "", {{"Content-Length-Unknown", "1"}}).status, 415);
    EXPECT_EQ(s.call("MKCOL", "/dav/new").status, 201);
    s.folder.write("full/a.txt", "x");
    EXPECT_EQ(s.call("DELETE", "/dav/full", "", {{"X-Tolvo-Empty-Only", "1"}}).status, 405);
    EXPECT_TRUE(s.folder.exists("full/a.txt"));
    s.folder.write("single.txt", "x");
    auto note = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:set><D:prop>"
                "<x:note>n</x:note></D:prop></D:set></D:propertyupdate>";
    ASSERT_EQ(s.call("PROPPATCH", "/dav/single.txt", note).status, 207);
    ASSERT_FALSE(s.store->props->update([](propertyMap& m) {   // a folder opens only for reading
        m["new"] = std::make_shared<propertyList>(propertyList{webdav::Property{{"urn:x", "note"}, "", "n"}});
        return error();
    }));
    for (auto target : {"/dav/new", "/dav/single.txt"}) {
        SCOPED_TRACE(target);
        ASSERT_FALSE(s.store->props->list(std::string(target).substr(5))->empty());
        EXPECT_EQ(s.call("DELETE", target, "", {{"X-Tolvo-Empty-Only", "1"}}).status, 204);
        EXPECT_TRUE(s.store->props->list(std::string(target).substr(5))->empty());
    }
    EXPECT_FALSE(s.folder.exists("new"));
    EXPECT_FALSE(s.folder.exists("single.txt"));
    EXPECT_EQ(s.call("DELETE", "/dav/full").status, 204);
    EXPECT_FALSE(s.folder.exists("full"));
}

TEST(webdav, reservationsRefuseOverlappingChanges) {
    testing::served s;
    s.folder.write("a/b", "x");
    ASSERT_TRUE(s.svc->writes.reserve({"a/b"}));   // as a running PUT to /dav/a/b holds it
    for (auto [method, target] : {std::pair{"DELETE", "/dav/a"}, {"PUT", "/dav/A/B"}, {"PROPPATCH", "/dav/"}}) {
        auto rec = s.call(method, target);
        EXPECT_EQ(rec.status, 423) << method << " " << target;
        EXPECT_EQ(rec.body, "Another operation is modifying this path\n");
    }
    EXPECT_EQ(s.call("PUT", "/dav/a/c", "y").status, 201);
    EXPECT_EQ(s.call("PROPFIND", "/dav/a", "", {{"Depth", "1"}}).status, 207);
    s.svc->writes.release({"a/b"});
    EXPECT_TRUE(s.svc->writes.empty());
}

TEST(webdav, lockKeysAndTimeoutCap) {
    struct { std::string_view in, want; } timeouts[] = {
        {"", "Second-3600"}, {"Infinite", "Second-3600"}, {"Second-7200", "Second-3600"}, {"Second-120", "Second-120"},
        {"Second-0", "Second-0"}, {"Second-3600", "Second-3600"}, {"Second-3601", "Second-3600"},
        {"Infinite, Second-60", "Second-3600"}, {"Second-99999999999999999999", "Second-3600"}, {"60", "60"},
        {"Second-0000000000000000000120", "Second-0000000000000000000120"}, {"Second-00003601", "Second-3600"},
        {"Second--99999999999999999999", "Second--99999999999999999999"}, {"Second-+", "Second-3600"},
    };
    for (const auto& tc : timeouts) EXPECT_EQ(capTimeout(tc.in), tc.want) << tc.in;
    struct { std::string_view in, want; } names[] = {
        {"", ""}, {".", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"/A/b/", "/a/b"}, {"//X//", "/x"},
    };
    for (const auto& tc : names) EXPECT_EQ(normalizeLock(tc.in), tc.want) << tc.in;

    testing::served s;
    s.folder.write("A.mov", "x");
    auto lock = s.call("LOCK", "/dav/A.mov",
                       "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                       "<D:locktype><D:write/></D:locktype></D:lockinfo>",
                       {{"Timeout", "Infinite"}});
    ASSERT_EQ(lock.status, 200) << lock.body;
    EXPECT_NE(lock.body.find("Second-3600"), std::string::npos) << lock.body;
    auto discovered = s.call("PROPFIND", "/dav/a.MOV", "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                             "<D:lockdiscovery/></D:prop></D:propfind>", {{"Depth", "0"}});
    EXPECT_EQ(discovered.status, 404);   // another name on disk, same lock key
    auto own = s.call("PROPFIND", "/dav/A.mov", "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                      "<D:lockdiscovery/></D:prop></D:propfind>", {{"Depth", "0"}});
    EXPECT_NE(own.body.find(std::string(lock.headers.get("Lock-Token")).substr(1, 20)), std::string::npos) << own.body;
    auto put = s.call("PUT", "/dav/a.mov", "other");
    EXPECT_EQ(put.status, 423);
    EXPECT_EQ(s.folder.read("A.mov"), "x");
    auto etagOnly = s.call("PUT", "/dav/A.mov", "y", {{"If", "([\"whatever\"])"}});
    EXPECT_EQ(etagOnly.status, 412);
}


// A lock dies with its resource (RFC 4918 sections 9.6.1 and 9.9): the delete-then-recreate
// and lock-file patterns of mounting clients, and a trashed file.
TEST(webdav, locksDieWithTheirResource) {
    testing::served s;
    s.folder.write("d/a.txt", "a");
    s.folder.write("d/x", "old");
    s.folder.write("top/keep.txt", "k");
    std::map<std::string, std::string> tokens;
    auto lock = [&](const std::string& name, std::string_view depth) {
        auto w = s.call("LOCK", "/dav/" + name,
                        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                        "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>",
                        {{"Timeout", "Second-1800"}, {"Depth", std::string(depth)}});
        auto t = std::string(w.headers.get("Lock-Token"));
        if (t.size() > 2) tokens[name] = t;
        return w.status;
    };
    auto with = [&](const std::string& name) { return hdrs{{"If", "(" + tokens[name] + ")"}}; };
    auto dest = [](const std::string& name) { return hdrs{{"Destination", "/dav/" + name}}; };
    struct { std::string what; std::function<int()> step; int want; } steps[] = {
        {"lock a.txt", [&] { return lock("d/a.txt", "0"); }, 200},
        {"delete a.txt with its token", [&] { return s.call("DELETE", "/dav/d/a.txt", "", with("d/a.txt")).status; }, 204},
        {"put a.txt again", [&] { return s.call("PUT", "/dav/d/a.txt", "new").status; }, 201},
        {"the old token names no lock", [&] { return s.call("PUT", "/dav/d/a.txt", "n", with("d/a.txt")).status; }, 412},
        {"lock x.lock", [&] { return lock("d/x.lock", "0"); }, 201},
        {"write x.lock", [&] { return s.call("PUT", "/dav/d/x.lock", "cfg", with("d/x.lock")).status; }, 204},
        {"move x.lock onto x", [&] {
             auto h = dest("d/x");
             h.push_back(with("d/x.lock")[0]);
             return s.call("MOVE", "/dav/d/x.lock", "", h).status;
         }, 204},
        {"lock x.lock again", [&] { return lock("d/x.lock", "0"); }, 201},
        {"delete the folder with that token", [&] { return s.call("DELETE", "/dav/d", "", with("d/x.lock")).status; }, 204},
        {"mkcol the folder again", [&] { return s.call("MKCOL", "/dav/d").status; }, 201},
        {"a deep lock of the folder", [&] { return lock("top", "infinity"); }, 200},
        {"a member's delete keeps the folder's lock", [&] {
             return s.call("DELETE", "/dav/top/keep.txt", "", with("top")).status;
         }, 204},
        {"so a write without the token stays refused", [&] { return s.call("PUT", "/dav/top/keep.txt", "k").status; }, 423},
        {"unlock the folder", [&] {
             return s.call("UNLOCK", "/dav/top", "", {{"Lock-Token", tokens["top"]}}).status;
         }, 204},
        {"lock a file then trash it", [&] {
             s.folder.write("t.mov", "m");
             if (lock("t.mov", "0") != 200) return 0;
             return s.call("POST", "/tolvo-media/v1/library/trash", "{\"path\":\"t.mov\"}").status;
         }, 200},
        {"a new file at the trashed path", [&] { return s.call("PUT", "/dav/t.mov", "n").status; }, 201},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(st.step(), st.want);
    }
    EXPECT_TRUE(s.folder.exists("d"));
    EXPECT_FALSE(s.folder.exists("d/x"));
    EXPECT_EQ(s.folder.read("t.mov"), "n");
}

// git's rename of "x.lock" over "x" on davfs2, which holds a lock on each: one tagged
// list per resource, each with its own token.
TEST(webdav, moveOntoALockedFileTakesTheDestinationsTaggedList) {
    struct { std::string ifHeader; int want; } cases[] = {
        {"<http://127.0.0.1/dav/d/x> (<X>) <http://127.0.0.1/dav/d/x.lock> (<L>)", 204},
        {"</dav/d/x.lock> (<L>) </dav/d/%78> (<X>)", 204},   // the tag is a URL, compared decoded
        {"(<L> <X>)", 204},
        {"</dav/d/x.lock> (<L>)", 423},
        {"</dav/d/x> (<X>)", 423},
        {"</dav/d/x.lock> (<L>) </dav/d/x> (<L>)", 423},
        {"</dav/d/other> (<X>) </dav/d/x.lock> (<L>)", 423},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ifHeader);
        testing::served s;
        s.folder.write("d/x", "old");
        s.folder.write("d/x.lock", "new");
        std::map<std::string, std::string> tokens;
        for (auto [key, name] : {std::pair{"X", "d/x"}, std::pair{"L", "d/x.lock"}}) {
            auto w = s.call("LOCK", "/dav/" + std::string(name),
                            "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                            "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>",
                            {{"Timeout", "Second-600"}, {"Depth", "0"}});
            ASSERT_EQ(w.status, 200);
            auto t = std::string(w.headers.get("Lock-Token"));
            tokens[key] = t.substr(1, t.size() - 2);
        }
        auto ifHeader = tc.ifHeader;
        for (auto& [key, token] : tokens)
            for (auto at = ifHeader.find("<" + key + ">"); at != std::string::npos; at = ifHeader.find("<" + key + ">"))
                ifHeader.replace(at + 1, 1, token);
        auto w = s.call("MOVE", "/dav/d/x.lock", "", {{"Destination", "/dav/d/x"}, {"If", ifHeader}});
        EXPECT_EQ(w.status, tc.want) << w.body;
        EXPECT_EQ(s.folder.read("d/x"), tc.want == 204 ? "new" : "old");
        EXPECT_EQ(s.folder.exists("d/x.lock"), tc.want != 204);
    }
}

}  // namespace
}  // namespace tolvo
