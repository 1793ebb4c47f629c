#include "platform/content.h"

#include <gtest/gtest.h>

namespace tolvo::webdav {
namespace {

// seeker serves a text and counts its reads.
class seeker final : public ReadSeeker {
public:
    explicit seeker(std::string s) : data(std::move(s)) {}
    std::string data;
    std::int64_t pos = 0;
    ioResult Read(std::span<char> buf) override {
        if (pos >= std::int64_t(data.size())) return {0, errEOF};
        auto n = std::min(buf.size(), data.size() - std::size_t(pos));
        std::copy_n(data.data() + pos, n, buf.data());
        pos += std::int64_t(n);
        return {n, {}};
    }
    result<std::int64_t> Seek(std::int64_t off, int whence) override {
        pos = (whence == 0 ? 0 : whence == 1 ? pos : std::int64_t(data.size())) + off;
        return {pos, {}};
    }
};

constexpr std::int64_t mtime = 784111777000000000;   // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view tag = "\"abc\"";

http::recorder get(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET",
                   std::string name = "clip.mov") {
    auto r = http::makeRequest(std::move(method), "/x");
    for (auto& [k, v] : headers) r.headers.set(k, v);
    seeker s("0123456789");
    http::recorder w;
    serveContent(w, r, name, mtime, 10, tag, s);
    return w;
}

TEST(content, wholeAndHead) {
    auto w = get({});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "0123456789");
    EXPECT_EQ(w.headers.get("Content-Length"), "10");
    EXPECT_EQ(w.headers.get("Content-Type"), "video/quicktime");
    EXPECT_EQ(w.headers.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(w.headers.get("ETag"), tag);
    EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
    auto h = get({{"Range", "bytes=0-1"}}, "HEAD");
    EXPECT_EQ(h.status, 200);   // Range is defined for GET only
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.headers.get("Content-Length"), "10");
}

TEST(content, byteRanges) {
    struct { std::string range; int status; std::string body, contentRange; } cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=20-30, 40-", 416, "", "bytes */10"},
        {"bytes=3-1", 200, "0123456789", ""},    // invalid: ignored
        {"items=0-1", 200, "0123456789", ""},
        {"bytes=a-b", 200, "0123456789", ""},
        {"bytes=0-1,10-12", 206, "01", "bytes 0-1/10"},   // the unsatisfiable part is dropped
        {"bytes=0-9,0-9", 200, "0123456789", ""},          // more than the file: sent whole
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.range);
        auto w = get({{"Range", tc.range}});
        EXPECT_EQ(w.status, tc.status);
        if (tc.status != 416) { EXPECT_EQ(w.body, tc.body); }
        EXPECT_EQ(w.headers.get("Content-Range"), tc.contentRange);
    }
}

TEST(content, multipleRangesAreMultipart) {
    auto w = get({{"Range", "bytes=0-1, 5-6"}});
    ASSERT_EQ(w.status, 206);
    auto type = std::string(w.headers.get("Content-Type"));
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    auto boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
    std::string want = "\r\n--" + boundary + "\r\nContent-Type: video/quicktime\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                       "\r\n--" + boundary + "\r\nContent-Type: video/quicktime\r\nContent-Range: bytes 5-6/10\r\n\r\n56" +
                       "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(w.body, want);
}

TEST(content, conditionalRequests) {
    std::string same = "Sun, 06 Nov 1994 08:49:37 GMT", before = "Sun, 06 Nov 1994 08:49:36 GMT",
                after = "Sun, 06 Nov 1994 08:49:38 GMT";
    struct { std::vector<std::pair<std::string, std::string>> headers; int status; } cases[] = {
        {{{"If-Match", "\"abc\""}}, 200},
        {{{"If-Match", "\"x\", \"abc\""}}, 200},
        {{{"If-Match", "*"}}, 200},
        {{{"If-Match", "W/\"abc\""}}, 412},   // strong comparison
        {{{"If-Match", "\"x\""}}, 412},
        {{{"If-Unmodified-Since", before}}, 412},
        {{{"If-Unmodified-Since", same}}, 200},
        {{{"If-Match", "\"abc\""}, {"If-Unmodified-Since", before}}, 200},   // If-Match wins
        {{{"If-None-Match", "\"abc\""}}, 304},
        {{{"If-None-Match", "W/\"abc\""}}, 304},   // weak comparison
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"x\""}}, 200},
        {{{"If-Modified-Since", same}}, 304},
        {{{"If-Modified-Since", after}}, 304},
        {{{"If-Modified-Since", before}}, 200},
        {{{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
        {{{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
        {{{"If-Modified-Since", "garbage"}}, 200},
        {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}, 200},   // If-None-Match wins
        {{{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}}, 206},
        {{{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200},
        {{{"Range", "bytes=0-0"}, {"If-Range", same}}, 206},
        {{{"Range", "bytes=0-0"}, {"If-Range", before}}, 200},
        {{{"Range", "bytes=0-0"}, {"If-Range", "W/\"abc\""}}, 200},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.headers[0].first + ": " + tc.headers[0].second);
        auto w = get(tc.headers);
        EXPECT_EQ(w.status, tc.status);
        if (tc.status == 304) {
            EXPECT_EQ(w.body, "");
            EXPECT_EQ(w.headers.get("ETag"), tag);
        }
    }
}

TEST(content, datesAndTypes) {
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(httpDate(1999999999), "Thu, 01 Jan 1970 00:00:01 GMT");
    // The same text as the C library's, on leap days, century ends and far from 1970.
    auto library = [](std::int64_t secs) {
        std::time_t t = std::time_t(secs);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[64];
        return std::string(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    };
    std::vector<std::int64_t> seconds{0, -1, 86399, 86400, 951782400, 951868799, 4107542399, 4107542400,
                                      -2208988800, -2208988801, 1700000000, 9223372036, -9223372035};
    for (std::int64_t s = -9200000000; s < 9200000000; s += 777777 + s % 13) seconds.push_back(s);
    for (auto secs : seconds) EXPECT_EQ(httpDate(secs * 1000000000), library(secs)) << secs;
    EXPECT_EQ(httpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    EXPECT_EQ(parseHTTPDate(httpDate(mtime)).value, mtime / 1000000000);
    EXPECT_TRUE(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").err);
    struct { std::string_view name, type; } types[] = {
        {"a.MP4", "video/mp4"}, {"dir/b.wav", "audio/wav"}, {"c.jpeg", "image/jpeg"}, {"d.json", "application/json"},
        {"e.pdf", "application/pdf"}, {"f.txt", "text/plain; charset=utf-8"}, {"g", "application/octet-stream"},
        {".hidden", "application/octet-stream"}, {"h.xyz", "application/octet-stream"}, {"i.xml", "text/xml; charset=utf-8"},
    };
    for (const auto& tc : types) EXPECT_EQ(contentType(tc.name), tc.type) << tc.name;
}

TEST(content, parseRangeSplitsNeverCrash) {
    std::string_view samples[] = {"bytes=0-1,5-6,-3", "bytes = 1-", "bytes=99999999999999999999-"};
    for (auto s : samples)
        for (std::size_t i = 0; i <= s.size(); i++) {
            auto a = parseRange(s.substr(0, i), 10);
            auto b = parseRange(s.substr(i), 10);
            for (const auto& br : a.value) EXPECT_TRUE(br.start >= 0 && br.length > 0 && br.start + br.length <= 10);
            for (const auto& br : b.value) EXPECT_TRUE(br.start >= 0 && br.length > 0 && br.start + br.length <= 10);
        }
}

}  // namespace
}  // namespace tolvo::webdav
