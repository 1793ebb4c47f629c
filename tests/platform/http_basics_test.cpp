#include "platform/http.h"

#include <gtest/gtest.h>

namespace tolvo::http {
namespace {

TEST(http, canonicalHeaderNames) {
    struct { std::string_view in, want; } cases[] = {
        {"content-type", "Content-Type"}, {"X-TOLVO-EMPTY-ONLY", "X-Tolvo-Empty-Only"},
        {"www-authenticate", "Www-Authenticate"}, {"dav", "Dav"}, {"etag", "Etag"}, {"a--b", "A--B"},
    };
    for (const auto& tc : cases) EXPECT_EQ(canonicalName(tc.in), tc.want) << tc.in;
    header h;
    h.add("depth", "0");
    h.add("Depth", "1");
    EXPECT_EQ(h.get("DEPTH"), "0");
    EXPECT_EQ(h.values("depth").size(), 2u);
    h.set("depth", "infinity");
    EXPECT_EQ(h.values("Depth"), std::vector<std::string>{"infinity"});
    h.del("depth");
    EXPECT_FALSE(h.has("Depth"));
}

TEST(http, basicCredentialsParse) {
    struct { std::string_view header, user, password; bool present; } cases[] = {
        {"Basic dXNlcjpwYXNz", "user", "pass", true},       // user:pass
        {"basic dXNlcjpwYXNz", "user", "pass", true},
        {"Basic dXNlcjpwYTpzcw==", "user", "pa:ss", true},  // only the first colon splits
        {"Basic OnBhc3M=", "", "pass", true},                // :pass
        {"Basic dXNlcg==", "", "", false},                   // no colon
        {"Basic !!!", "", "", false},
        {"Bearer dXNlcjpwYXNz", "", "", false},
        {"Basic", "", "", false},
        {"", "", "", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.header);
        auto r = makeRequest("GET", "/");
        if (!tc.header.empty()) r.headers.set("Authorization", tc.header);
        auto got = basicCredentials(r);
        EXPECT_EQ(got.present, tc.present);
        EXPECT_EQ(got.user, tc.user);
        EXPECT_EQ(got.password, tc.password);
    }
}

TEST(http, queryAndPathDecoding) {
    auto r = makeRequest("GET", "/tolvo-media/v1/info?path=%2Fclips%2Fa+b.mov&path=second&bad=%zz&t=1.5");
    EXPECT_EQ(r.path, "/tolvo-media/v1/info");
    EXPECT_EQ(queryValue(r, "path"), "/clips/a b.mov");
    EXPECT_EQ(queryValue(r, "t"), "1.5");
    EXPECT_FALSE(hasQuery(r, "bad"));
    EXPECT_FALSE(hasQuery(r, "missing"));
    EXPECT_EQ(makeRequest("GET", "/dav/caf%C3%A9%20x").path, "/dav/caf\xc3\xa9 x");
}

TEST(http, plainErrorReplyAndRecorder) {
    recorder rec;
    rec.Header().set("Content-Length", "99");
    plainError(rec, 423, "Another operation is modifying this path");
    EXPECT_EQ(rec.status, 423);
    EXPECT_EQ(rec.body, "Another operation is modifying this path\n");
    EXPECT_FALSE(rec.headers.has("Content-Length"));
    EXPECT_EQ(rec.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.headers.get("X-Content-Type-Options"), "nosniff");
    rec.WriteHeader(500);   // later status is ignored
    EXPECT_EQ(rec.status, 423);
    recorder fresh;
    writeString(fresh, "x");
    EXPECT_EQ(fresh.status, 200);
}

TEST(http, responseControllerFollowsUnwrap) {
    struct deadlines final : ResponseWriter {
        recorder rec;
        clock::time_point read{};
        header& Header() override { return rec.Header(); }
        void WriteHeader(int s) override { rec.WriteHeader(s); }
        ioResult Write(std::span<const char> b) override { return rec.Write(b); }
        error SetReadDeadline(clock::time_point t) override { read = t; return {}; }
    } inner;
    struct wrapper final : ResponseWriter {
        ResponseWriter* w;
        header& Header() override { return w->Header(); }
        void WriteHeader(int s) override { w->WriteHeader(s); }
        ioResult Write(std::span<const char> b) override { return w->Write(b); }
        ResponseWriter* Unwrap() override { return w; }
    } outer;
    outer.w = &inner;
    responseController rc(outer);
    auto t = clock::now();
    EXPECT_FALSE(rc.setReadDeadline(t));
    EXPECT_EQ(inner.read, t);
    EXPECT_TRUE(rc.setWriteDeadline(t).is(errNotSupported));
}

}  // namespace
}  // namespace tolvo::http

namespace tolvo::http {
namespace {

TEST(http, urlReferences) {
    struct { std::string_view in; bool ok; std::string_view scheme, host, path; bool user, query, fragment; } cases[] = {
        {"https://Example.com:8443/dav/a%20b", true, "https", "Example.com:8443", "/dav/a b", false, false, false},
        {"/dav/b", true, "", "", "/dav/b", false, false, false},
        {"HTTP://h/dav/b?", true, "http", "h", "/dav/b", false, false, false},
        {"http://h/dav/b#", true, "http", "h", "/dav/b", false, false, false},
        {"http://h/dav/b?x=1", true, "http", "h", "/dav/b", false, true, false},
        {"http://h/dav/b#top", true, "http", "h", "/dav/b", false, false, true},
        {"http://u:p@h/dav/b", true, "http", "h", "/dav/b", true, false, false},
        {"http://h/dav/%zz", false, "", "", "", false, false, false},
        {"http://h/dav/\x01", false, "", "", "", false, false, false},
        {":/dav/b", false, "", "", "", false, false, false},
        {"", true, "", "", "", false, false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto [u, err] = parseURLRef(tc.in);
        EXPECT_EQ(!err, tc.ok);
        if (err) continue;
        EXPECT_EQ(u.scheme, tc.scheme);
        EXPECT_EQ(u.host, tc.host);
        EXPECT_EQ(u.path, tc.path);
        EXPECT_EQ(u.hasUserinfo, tc.user);
        EXPECT_EQ(u.hasQuery, tc.query);
        EXPECT_EQ(u.hasFragment, tc.fragment);
    }
}

}  // namespace
}  // namespace tolvo::http
