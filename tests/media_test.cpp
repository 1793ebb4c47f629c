#include "media.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "analysis.h"
#include "platform/codec.h"
#include "portable.h"
#include "properties.h"
#include "service.h"
#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tags = std::vector<std::string>;

constexpr std::string_view untagged = "{\"tagged\":false,\"points\":null}\n";

TEST(media, tagRules) {
    struct { std::string name; tags list; bool ok; } cases[] = {
        {"empty list", {}, true},
        {"30 tags", tags(30, "a"), true},
        {"31 tags", tags(31, "a"), false},
        {"100 code points", {std::string(50, 'a') + [] { std::string s; for (int i = 0; i < 50; i++) s += "\xC3\xA9"; return s; }()}, true},
        {"101 code points", {std::string(101, 'a')}, false},
        {"inner space", {"two words"}, true},
        {"leading space", {" intro"}, false},
        {"trailing tab", {"intro\t"}, false},
        {"leading no-break space", {"\xC2\xA0intro"}, false},
        {"bell", {"in\x07tro"}, false},
        {"C1 control", {"in\xC2\x85tro"}, false},
        {"delete", {"in\x7Ftro"}, false},
        {"empty tag", {"news", ""}, false},
        {"duplicates and case variants", {"News", "news", "news"}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(validTags(tc.list), tc.ok);
    }
    EXPECT_TRUE(validTags(std::nullopt));
}

TEST(media, patchRules) {
    auto pts = [](double in, double out, double dur, double gain, std::optional<std::int64_t> au = {}) {
        return cuePoints{in, out, dur, gain, au};
    };
    double nan = std::nan("");
    struct { std::string name; mediaPatch p; bool ok; } cases[] = {
        {"nothing", {}, false},
        {"only expected tags", {std::nullopt, tags{}, std::nullopt, false}, false},
        {"only onlyIfMissing", {std::nullopt, std::nullopt, std::nullopt, true}, false},
        {"tags", {tags{"a"}, std::nullopt, std::nullopt, false}, true},
        {"bad expected tags", {tags{"a"}, tags{" a"}, std::nullopt, false}, false},
        {"expected with points only is still checked", {std::nullopt, tags{""}, pts(0, 1, 1, 0), false}, false},
        {"points", {std::nullopt, std::nullopt, pts(1.5, 12, 30, -3, 2), false}, true},
        {"in = out", {std::nullopt, std::nullopt, pts(1, 1, 30, 0), false}, false},
        {"in < 0", {std::nullopt, std::nullopt, pts(-0.1, 1, 30, 0), false}, false},
        {"out > duration", {std::nullopt, std::nullopt, pts(0, 31, 30, 0), false}, false},
        {"out = duration", {std::nullopt, std::nullopt, pts(0, 30, 30, 0), false}, true},
        {"gain -24.5", {std::nullopt, std::nullopt, pts(0, 1, 1, -24.5), false}, false},
        {"gain 6.5", {std::nullopt, std::nullopt, pts(0, 1, 1, 6.5), false}, false},
        {"gain -24 and auto 0", {std::nullopt, std::nullopt, pts(0, 1, 1, -24, 0), false}, true},
        {"gain 6", {std::nullopt, std::nullopt, pts(0, 1, 1e12, 6), false}, true},
        {"auto -1", {std::nullopt, std::nullopt, pts(0, 1, 1, 0, -1), false}, false},
        {"NaN in", {std::nullopt, std::nullopt, pts(nan, 1, 1, 0), false}, false},
        {"NaN out", {std::nullopt, std::nullopt, pts(0, nan, 1, 0), false}, false},
        {"NaN duration", {std::nullopt, std::nullopt, pts(0, 1, nan, 0), false}, false},
        {"NaN gain", {std::nullopt, std::nullopt, pts(0, 1, 1, nan), false}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(valid(tc.p), tc.ok);
    }
}

webdav::Property other(std::string local, std::string value) { return {{"urn:x", std::move(local)}, "", std::move(value)}; }

struct catalogStore {
    testing::served s;
    result<mediaCatalog> patch(const std::string& body, const std::string& key = "clip.mov") {
        mediaPatch p;
        if (auto err = json::decode(body, p, {.strict = true})) return {{}, err};
        if (!valid(p)) return {{}, errInvalid};
        return writeCatalog(*s.store, key, p);
    }
    std::string stored(const std::string& key = "clip.mov") {
        auto [c, err] = readCatalog(*s.store->props->list(key));
        if (err) return std::string(err.text());
        return json::encode(c).value;
    }
};

TEST(media, catalogChangesStepByStep) {
    catalogStore st;
    EXPECT_EQ(st.stored() + "\n", untagged);
    struct { std::string body, want; bool conflict; } steps[] = {
        {R"({"tags":[]})", R"({"tagged":true,"points":null})", false},
        {R"({"tags":["news","intro"],"expectedTags":[]})", R"({"tags":["news","intro"],"tagged":true,"points":null})", false},
        {R"({"tags":["x"],"expectedTags":["intro","news"]})", "", true},
        {R"({"tags":["x"],"expectedTags":["news"]})", "", true},
        {R"({"expectedTags":["stale"],"points":{"in":1.5,"out":12,"duration":30,"gain":-6,"auto":2}})",
         R"({"tags":["news","intro"],"tagged":true,"points":{"in":1.5,"out":12,"duration":30,"gain":-6,"auto":2}})", false},
        // Newer automatic points move the cue and keep the stored gain.
        {R"({"points":{"in":2,"out":10,"duration":30,"gain":0,"auto":3},"onlyIfMissing":true})",
         R"({"tags":["news","intro"],"tagged":true,"points":{"in":2,"out":10,"duration":30,"gain":-6,"auto":3}})", false},
        {R"({"points":{"in":4,"out":10,"duration":30,"gain":0,"auto":3},"onlyIfMissing":true})",
         R"({"tags":["news","intro"],"tagged":true,"points":{"in":2,"out":10,"duration":30,"gain":-6,"auto":3}})", false},
        {R"({"points":{"in":4,"out":10,"duration":30,"gain":0},"onlyIfMissing":true})",
         R"({"tags":["news","intro"],"tagged":true,"points":{"in":2,"out":10,"duration":30,"gain":-6,"auto":3}})", false},
        {R"({"points":{"in":0,"out":5,"duration":5,"gain":1},"onlyIfMissing":false})",
         R"({"tags":["news","intro"],"tagged":true,"points":{"in":0,"out":5,"duration":5,"gain":1}})", false},
        {R"({"points":{"in":1,"out":5,"duration":5,"gain":1,"auto":9},"onlyIfMissing":true})",
         R"({"tags":["news","intro"],"tagged":true,"points":{"in":0,"out":5,"duration":5,"gain":1}})", false},
        {R"({"TAGS":["<b>&"],"Points":null})",
         R"({"tags":["\u003cb\u003e\u0026"],"tagged":true,"points":{"in":0,"out":5,"duration":5,"gain":1}})", false},
        {R"({"tags":[]})", R"({"tagged":true,"points":{"in":0,"out":5,"duration":5,"gain":1}})", false},
    };
    std::string before;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.body);
        before = st.stored();
        auto [got, err] = st.patch(step.body);
        if (step.conflict) {
            EXPECT_TRUE(err.is(errMediaConflict));
            EXPECT_EQ(err.text(), "tags changed on the server; reload before saving");
            EXPECT_EQ(st.stored(), before);
            continue;
        }
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(json::encode(got).value, step.want);
        EXPECT_EQ(st.stored(), step.want);
        // Exactly one catalog property, stored as Base64 of the JSON.
        auto list = st.s.store->props->list("clip.mov");
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].InnerXML, codec::base64(step.want));
        EXPECT_EQ((*list)[0].Lang, "");
    }
    // A points-only change on a file without points stores them as given.
    auto [fresh, err] = st.patch(R"({"points":{"in":0,"out":1,"duration":1,"gain":0,"auto":1},"onlyIfMissing":true})",
                                 "other.mov");
    ASSERT_FALSE(err);
    EXPECT_EQ(json::encode(fresh).value, R"({"tagged":false,"points":{"in":0,"out":1,"duration":1,"gain":0,"auto":1}})");
}

TEST(media, catalogKeepsOtherPropertiesAndRefusesCorruptRecords) {
    catalogStore st;
    auto& props = *st.s.store->props;
    auto set = [&](propertyList list) {
        ASSERT_FALSE(props.update([&](propertyMap& m) {
            m["clip.mov"] = std::make_shared<const propertyList>(std::move(list));
            return error();
        }));
    };
    set({other("a", "1"), webdav::Property{catalogProperty, "", codec::base64("{\"tags\":[\"old\"],\"tagged\":true}")},
         other("b", "2")});
    auto [got, err] = st.patch(R"({"tags":["new"]})");
    ASSERT_FALSE(err);
    auto list = props.list("clip.mov");
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].XMLName.Local, "a");
    EXPECT_EQ((*list)[1].XMLName.Local, "b");
    EXPECT_EQ((*list)[2].XMLName, catalogProperty);

    // Line breaks inside the stored Base64 are skipped; a second record is ignored.
    auto text = codec::base64(R"({"Tags":["wrapped"],"tagged":true,"unknown":1})");
    set({webdav::Property{catalogProperty, "", text.substr(0, 8) + "\r\n" + text.substr(8)},
         webdav::Property{catalogProperty, "", "!!"}});
    EXPECT_EQ(st.stored(), R"({"tags":["wrapped"],"tagged":true,"points":null})");

    for (std::string bad : {std::string("!!notbase64"), codec::base64("{\"tags\":5}"), codec::base64("not json")}) {
        SCOPED_TRACE(bad);
        set({webdav::Property{catalogProperty, "", bad}, other("a", "1")});
        EXPECT_EQ(st.stored(), "invalid stored media catalog metadata");
        auto file = st.s.folder.read(".tolvo-server/properties.json");
        auto [r, perr] = st.patch(R"({"tags":["x"]})");
        EXPECT_TRUE(perr.is(errInvalidCatalog));
        EXPECT_EQ(st.s.folder.read(".tolvo-server/properties.json"), file);
        EXPECT_EQ(props.list("clip.mov")->size(), 2u);
    }
}

// endpoint is an in-memory service with a few files and an engine whose analyzer is
// missing, so analysis routes answer 503 once their input is accepted.
struct endpoint : testing::served {
    endpoint() {
        folder.write("Media/clip.mov", "x");
        folder.mkdir("Media/folder");
        svc->attachAnalysis(newMediaAnalysis(folder.at("no-such-ffmpeg")));
    }
    http::recorder media(const std::string& method, const std::string& rest, std::string body = "") {
        return call(method, "/tolvo-media/v1/" + rest, std::move(body));
    }
};

TEST(media, routesMethodsAndPaths) {
    endpoint e;
    struct { std::string method, rest; int status; std::string body; } cases[] = {
        {"GET", "metadata?path=Media/clip.mov", 200, std::string(untagged)},
        {"GET", "metadata?path=media/CLIP.mov", 404, "Media file not found\n"},
        {"GET", "metadata?path=Media/clip.mov&path=nothing", 200, std::string(untagged)},
        {"GET", "metadata?path=Media%2Fclip.mov", 200, std::string(untagged)},
        {"GET", "metadata?path=/Media/clip.mov", 400, "Invalid media path\n"},
        {"GET", "metadata?path=", 400, "Invalid media path\n"},
        {"GET", "metadata", 400, "Invalid media path\n"},
        {"GET", "metadata?path=.", 400, "Invalid media path\n"},
        {"GET", "metadata?path=Media/../x", 400, "Invalid media path\n"},
        {"GET", "metadata?path=.tolvo-server/volume", 400, "Invalid media path\n"},
        {"GET", "metadata?path=Media/folder", 404, "Media file not found\n"},
        {"GET", "metadata?path=Media/missing.mov", 404, "Media file not found\n"},
        {"GET", "library", 404, "404 page not found\n"},
        {"GET", "metadata/", 404, "404 page not found\n"},
        {"GET", "Metadata?path=Media/clip.mov", 404, "404 page not found\n"},
        {"HEAD", "metadata?path=Media/clip.mov", 405, "Unsupported media method\n"},
        {"HEAD", "info?path=Media/clip.mov", 405, "Unsupported media method\n"},
        {"PATCH", "info?path=Media/clip.mov", 405, "Unsupported media method\n"},
        {"POST", "metadata?path=Media/clip.mov", 405, "Unsupported media method\n"},
        {"GET", "info?path=Media/folder", 404, "Media file not found\n"},
        {"GET", "info?path=Media/clip.mov", 503, "the bundled media analyzer is not available\n"},
        {"GET", "info?path=Media/clip.mov&time=x", 503, "the bundled media analyzer is not available\n"},
        {"GET", "waveform?path=Media/clip.mov&time=-1", 503, "the bundled media analyzer is not available\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.rest);
        auto rec = e.media(tc.method, tc.rest);
        EXPECT_EQ(rec.status, tc.status);
        EXPECT_EQ(rec.body, tc.body);
        EXPECT_EQ(rec.headers.get("X-Tolvo-Media-API"), "1");
        EXPECT_EQ(rec.headers.get("Content-Type"), tc.status == 200 ? "application/json" : "text/plain; charset=utf-8");
        EXPECT_FALSE(rec.headers.has("Allow"));
    }
    e.svc->media.reset();
    e.svc->files.analysis = nullptr;
    auto rec = e.media("GET", "poster?path=Media/clip.mov");
    EXPECT_EQ(rec.status, 503);
    EXPECT_EQ(rec.body, "Media analysis is unavailable\n");
}

TEST(media, posterTimeIsChecked) {
    endpoint e;
    struct { std::string time; bool ok; } cases[] = {
        {"0", true}, {"86400", true}, {"12.5", true}, {"1e3", true}, {"86400.5", false}, {"-1", false},
        {"NaN", false}, {"nan", false}, {"inf", false}, {"", false}, {"12s", false}, {"%2012", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.time);
        auto rec = e.media("GET", "poster?path=Media/clip.mov&time=" + tc.time);
        EXPECT_EQ(rec.status, tc.ok ? 503 : 400);
        if (!tc.ok) {
            EXPECT_EQ(rec.body, "Invalid thumbnail timestamp\n");
        }
    }
    EXPECT_EQ(e.media("GET", "poster?path=Media/clip.mov&time=x&path=y").status, 400);
    EXPECT_EQ(e.media("GET", "poster?path=Media/clip.mov").status, 503);
}

TEST(media, patchBodies) {
    endpoint e;
    const std::string path = "metadata?path=Media/clip.mov";
    std::string big = R"({"tags":["a"],"expectedTags":null)" + std::string(16384, ' ') + "}";
    std::string justFits = R"({"tags":["a"]})";
    justFits += std::string(16384 - justFits.size(), ' ');
    struct { std::string name, body; int status; } cases[] = {
        {"trailing white space", "{\"tags\":[\"a\"]}\n \t", 200},
        {"exactly 16384 bytes", justFits, 200},
        {"16385 bytes", justFits + " ", 400},
        {"over the limit", big, 400},
        {"two objects", R"({"tags":["a"]}{"tags":["b"]})", 400},
        {"misspelt member", R"({"tag":["a"]})", 400},
        {"unknown cue member", R"({"points":{"in":0,"out":1,"duration":1,"gain":0,"fade":1}})", 400},
        {"wrong type", R"({"tags":"a"})", 400},
        {"malformed", R"({"tags":[)", 400},
        {"null", "null", 400},
        {"empty", "", 400},
        {"array", "[]", 400},
        {"invalid patch", R"({"onlyIfMissing":true})", 400},
        {"invalid tag", R"({"tags":[" a"]})", 400},
        {"folded names", R"({"Tags":["a"],"ONLYIFMISSING":false})", 200},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto rec = e.media("PATCH", path, tc.body);
        EXPECT_EQ(rec.status, tc.status);
        EXPECT_EQ(rec.headers.get("X-Tolvo-Media-API"), "1");
        if (tc.status == 400) {
            EXPECT_EQ(rec.body, "Invalid tags or cue points\n");
            continue;
        }
        EXPECT_EQ(rec.body, "{\"tags\":[\"a\"],\"tagged\":true,\"points\":null}\n");
    }
    EXPECT_FALSE(e.folder.read(".tolvo-server/properties.json").empty());
    auto missing = e.media("PATCH", "metadata?path=Media/gone.mov", R"({"tags":["a"]})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Media file not found\n");
    EXPECT_EQ(e.store->props->list("media/gone.mov")->size(), 0u);
}

TEST(media, patchOutcomes) {
    endpoint e;
    const std::string path = "metadata?path=Media/clip.mov";
    ASSERT_EQ(e.media("PATCH", path, R"({"tags":["a"]})").status, 200);
    auto conflict = e.media("PATCH", path, R"({"tags":["b"],"expectedTags":["z"]})");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, "tags changed on the server; reload before saving\n");
    // Another spelling of the path shares the record, as path keys do.
    EXPECT_EQ(e.media("GET", "metadata?path=Media/clip.mov").body, "{\"tags\":[\"a\"],\"tagged\":true,\"points\":null}\n");

    // A running change of the file, a folder above it or the root blocks the change.
    for (std::string held : {"media/clip.mov", "media", "."}) {
        SCOPED_TRACE(held);
        ASSERT_TRUE(e.svc->writes.reserve({held}));
        auto rec = e.media("PATCH", path, R"({"tags":["b"]})");
        e.svc->writes.release({held});
        EXPECT_EQ(rec.status, 423);
        EXPECT_EQ(rec.body, "Another operation is modifying this media\n");
        // Reads take no reservation.
        ASSERT_TRUE(e.svc->writes.reserve({held}));
        EXPECT_EQ(e.media("GET", path).status, 200);
        e.svc->writes.release({held});
    }
    // The reservation ends with the request, whatever its outcome.
    EXPECT_TRUE(e.svc->writes.reserve({"media/clip.mov"}));
    e.svc->writes.release({"media/clip.mov"});

    ASSERT_FALSE(e.store->props->update([](propertyMap& m) {
        m["media/clip.mov"] = std::make_shared<const propertyList>(propertyList{{catalogProperty, "", "@@@@"}});
        return error();
    }));
    auto read = e.media("GET", path);
    EXPECT_EQ(read.status, 500);
    EXPECT_EQ(read.body, "Could not read shared media metadata\n");
    auto write = e.media("PATCH", path, R"({"tags":["b"]})");
    EXPECT_EQ(write.status, 500);
    EXPECT_EQ(write.body, "Could not save shared metadata on the hosted storage\n");

    // A change past the property store's limit fails and leaves the store as it was.
    ASSERT_FALSE(e.store->props->update([](propertyMap& m) {
        m["media/clip.mov"] = std::make_shared<const propertyList>();
        m["filler"] = std::make_shared<const propertyList>(
            propertyList{{{"urn:x", "big"}, "", std::string(maxPropertiesBytes / 4 * 3 - 200, 'x')}});
        return error();
    }));
    auto file = e.folder.read(".tolvo-server/properties.json");
    auto full = e.media("PATCH", path, R"({"tags":[")" + std::string(90, 'y') + R"("]})");
    EXPECT_EQ(full.status, 500) << full.body;
    EXPECT_EQ(e.folder.read(".tolvo-server/properties.json"), file);
}

// heldBody is an upload body that ends only when it is let go (or after 10 seconds).
class heldBody final : public Reader {
public:
    ioResult Read(std::span<char>) override {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return open; });
        return {0, errEOF};
    }
    void letGo() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
};

TEST(media, patchDuringARunningUploadAnswers423) {
    endpoint e;
    auto put = http::makeRequest("PUT", "/dav/Media/clip.mov");
    put.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
    heldBody body;
    put.body = &body;
    http::recorder putReply;
    std::thread upload([&] { e.svc->ServeHTTP(putReply, put); });
    for (int i = 0; i < 1000 && e.svc->transfers.load() == 0; i++) std::this_thread::sleep_for(10ms);
    auto busy = e.media("PATCH", "metadata?path=Media/clip.mov", R"({"tags":["a"]})");
    body.letGo();
    upload.join();
    EXPECT_EQ(busy.status, 423);
    EXPECT_EQ(busy.body, "Another operation is modifying this media\n");
    EXPECT_EQ(putReply.status, 204);
    EXPECT_EQ(e.media("PATCH", "metadata?path=Media/clip.mov", R"({"tags":["a"]})").status, 200);
}

TEST(media, concurrencyPatchesOfOneFileAreSerialised) {
    endpoint e;
    constexpr int threads = 4, rounds = 10;
    std::atomic<int> ok{0}, locked{0}, other{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                auto rec = e.media("PATCH", "metadata?path=Media/clip.mov",
                                   R"({"tags":["t)" + std::to_string(t) + "-" + std::to_string(i) + R"("]})");
                (rec.status == 200 ? ok : rec.status == 423 ? locked : other)++;
            }
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ok.load() + locked.load(), threads * rounds);
    EXPECT_GT(ok.load(), 0);
    auto rec = e.media("GET", "metadata?path=Media/clip.mov");
    EXPECT_EQ(rec.status, 200);
    EXPECT_TRUE(rec.body.starts_with("{\"tags\":[\"t")) << rec.body;
}

// installed is the real executable copied beside a stand-in analyzer, serving a
// hosted folder over plain HTTP on 127.0.0.1.
struct installed {
    testing::tempDir bin;
    testing::hostedFolder folder;
    int port = testing::freePort();
    std::unique_ptr<testing::child> server;
    explicit installed(const std::string& script) {
        fs::copy_file(testing::serverPath(), bin.at("tolvo-server"));
        if (!script.empty()) {
            std::ofstream(bin.at("ffmpeg")) << "#!/bin/sh\n" << script;
            ::chmod(bin.at("ffmpeg").c_str(), 0755);
        }
        folder.write("clip.mov", "x");
        server = std::make_unique<testing::child>(std::vector<std::string>{bin.at("tolvo-server")});
        server->writeInput(testing::configLine(folder.path, port));
    }
    std::string get(const std::string& rest) {
        return testing::rawHTTP(port, "GET /tolvo-media/v1/" + rest +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                          "Authorization: Basic ZWRpdG9yOnMzY3JldA==\r\n\r\n");
    }
};

TEST(media, executableFindsItsAnalyzerBesideItself) {
    installed missing("");
    ASSERT_EQ(missing.server->readLine(20s), "{\"event\":\"listening\"}\n");
    auto reply = missing.get("info?path=clip.mov");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nthe bundled media analyzer is not available\n")) << reply;
    EXPECT_NE(reply.find("X-Tolvo-Media-Api: 1\r\n"), std::string::npos);

    installed fake("printf '  Duration: 00:00:04.50, bitrate: 1 kb/s\\n  Stream #0:0: Audio: pcm, 8000 Hz, mono, s16\\n' >&2\n");
    ASSERT_EQ(fake.server->readLine(20s), "{\"event\":\"listening\"}\n");
    reply = fake.get("info?path=clip.mov");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"duration\":4.5,\"width\":0,\"height\":0,\"frameRate\":0,\"frameRateEstimated\":"
                                "false,\"audioStreams\":1,\"audioMono\":[true],\"artist\":\"\",\"albumArtist\":\"\"}"))
        << reply;
    fake.server->closeInput();
    EXPECT_EQ(fake.server->wait(20s), 0);
}

TEST(media, disconnectingClientKillsTheAnalyzer) {
#ifndef SYS_pidfd_open
    GTEST_SKIP() << "watching another process's exit takes pidfd_open";
#else
    testing::tempDir out;
    auto fifo = out.at("ready");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    installed srv("echo $$ > '" + fifo + "'\nexec sleep 30\n");
    ASSERT_EQ(srv.server->readLine(20s), "{\"event\":\"listening\"}\n");
    int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ready, 0);

    int fd = testing::tcpSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(srv.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /tolvo-media/v1/waveform?path=clip.mov HTTP/1.1\r\nHost: x\r\n"
                      "Authorization: Basic ZWRpdG9yOnMzY3JldA==\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string pidText;
    pollfd p{ready, POLLIN, 0};
    for (int i = 0; i < 20 && pidText.find('\n') == std::string::npos; i++) {
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[32];
        auto n = ::read(ready, buf, sizeof buf);
        if (n > 0) pidText.append(buf, std::size_t(n));
    }
    ::close(ready);
    ASSERT_FALSE(pidText.empty());
    int pidfd = int(::syscall(SYS_pidfd_open, std::stoi(pidText), 0));
    ASSERT_GE(pidfd, 0);
    ::close(fd);   // the client goes away
    pollfd exitWatch{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&exitWatch, 1, 15000), 1) << "the analyzer still runs";
    ::close(pidfd);
    srv.server->closeInput();
    EXPECT_EQ(srv.server->wait(20s), 0);
#endif
}

}  // namespace
}  // namespace tolvo
