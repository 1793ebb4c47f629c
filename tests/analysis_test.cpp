/*
 * Exercises the media analysis in two layers: log parsing, peak reduction, argument building, the
 * cache and the loopback reader are called directly, while the rest goes through HTTP requests to
 * an in-memory service. Those requests run either the installed ffmpeg on small generated clips or
 * a shell script put in its place, which lets a test time out, flood, count or swap files at a
 * chosen moment. The engine's counter of started runs tells a cached answer from a computed one.
 * Tests that start processes or open files also compare children and descriptors, so a leak fails
 * them.
 */
#include "analysis.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/codec.h"
#include "platform/content.h"
#include "platform/json.h"
#include "service.h"
#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The count includes the descriptor the iterator itself holds on the directory. That extra one is
// present in every call, so two counts can be compared with each other, but a single count means
// little.
int openFDs() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) n++;
    return n;
}

// With WNOHANG, waitpid returns 0 while a child still runs and a pid when it has just reaped one;
// both count as a child left behind. Only ECHILD says that none exists.
bool noChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A file that cannot be opened reads as an empty string, so callers notice a missing file by its
// content.
std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The inner block closes the stream before the file is used: that flushes the text, and Linux
// refuses to execute a file that is still open for writing. Truncating follows a symbolic link, so
// this must not be called on the link that the default fixture creates.
void writeExecutable(const std::string& path, const std::string& text) {
    {
        std::ofstream f(path, std::ios::trunc);
        f << text;
    }
    ::chmod(path.c_str(), 0755);
}

// analysed is an in-memory service whose engine runs tools/ffmpeg: the real analyzer
// by default, or a script that stands in for it.
struct analysed : testing::served {
    testing::tempDir tools;
    // Taken once in the constructor. After a second attachAnalysis it no longer stands for the
    // service's engine, and svc->media has to be used instead.
    mediaAnalysis* engine = nullptr;
    explicit analysed(const std::string& script = "") {
        auto exe = tools.at("ffmpeg");
        // The engine gets the path of the link, not of the program behind it, so both kinds of
        // fixture run the analyzer from the same place.
        if (script.empty()) fs::create_symlink("/usr/bin/ffmpeg", exe);
        else writeExecutable(exe, "#!/bin/sh\n" + script);
        svc->attachAnalysis(newMediaAnalysis(exe));
        engine = svc->media.get();
    }
    // make writes a media file with the real analyzer's own generators.
    void make(const std::string& rel, const std::string& args) const {
        // The generator does not create folders, so the parent is made first and rel may name a
        // file in a subfolder.
        fs::create_directories(fs::path(folder.at(rel)).parent_path());
        // The output path is quoted for the shell, while args is passed as it stands so that
        // callers can quote filter graphs and metadata themselves.
        auto cmd = "/usr/bin/ffmpeg -nostdin -v error -y " + args + " '" + folder.at(rel) + "'";
        // A failed assertion here returns from make alone; the calling test goes on and fails
        // later for want of the file.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // The query is appended unchanged, so a value with special characters must come already
    // percent-encoded.
    http::recorder get(const std::string& op, const std::string& query) {
        return call("GET", "/tolvo-media/v1/" + op + "?" + query);
    }
};

std::string facts(double duration, int w, int h, double fps, int audio, const std::string& mono,
                  const std::string& artist = "", const std::string& albumArtist = "") {
    return "{\"duration\":" + json::formatNumber(duration) + ",\"width\":" + std::to_string(w) +
           ",\"height\":" + std::to_string(h) + ",\"frameRate\":" + json::formatNumber(fps) +
           ",\"frameRateEstimated\":false,\"audioStreams\":" + std::to_string(audio) + ",\"audioMono\":" + mono +
           ",\"artist\":\"" + artist + "\",\"albumArtist\":\"" + albumArtist + "\"}";
}

TEST(analysis, parseMediaInfoReadsTheLog) {
    // One minute and 23.45 seconds is the 83.45 expected below. The codec tag 0x31637661 sits in
    // front of the real size because it also looks like a width, an x and a height.
    const std::string video = "  Duration: 00:01:23.45, start: 0.000000, bitrate: 1000 kb/s\n"
                              "  Stream #0:0[0x1](und): Video: h264 (avc1 / 0x31637661), yuv420p, 1920x1080, 25 fps\n";
    // A quarter turn in either direction swaps width and height, so 1920x1080 becomes 1080x1920.
    // Half a turn, an angle that is no multiple of 90, and two opposite quarter turns leave the
    // size alone. Sizes with a zero side, such as 12x0, are not taken, and metadata after the
    // "Output" line is ignored.
    struct {
        std::string name, log, want;
    } cases[] = {
        {"video", video, facts(83.45, 1920, 1080, 25, 0, "null")},
        {"rotated -90", video + "    Side data:\n      displaymatrix: rotation of -90.00 degrees\n",
         facts(83.45, 1080, 1920, 25, 0, "null")},
        {"rotated 270", video + "displaymatrix: rotation of 270 degrees\n", facts(83.45, 1080, 1920, 25, 0, "null")},
        {"rotated 180", video + "displaymatrix: rotation of 180.00 degrees\n", facts(83.45, 1920, 1080, 25, 0, "null")},
        {"rotated 90.5", video + "displaymatrix: rotation of 90.5 degrees\n", facts(83.45, 1920, 1080, 25, 0, "null")},
        {"rotated twice", video + "displaymatrix: rotation of 90.00 degrees\ndisplaymatrix: rotation of -90 degrees\n",
         facts(83.45, 1920, 1080, 25, 0, "null")},
        {"attached pic never sets the size",
         "Duration: 00:00:02.16, start: 0.1\nStream #0:0: Audio: mp3, 8000 Hz, mono, fltp, 32 kb/s\n"
         "Stream #0:1: Video: mjpeg (Baseline), yuvj444p, 64x64 [SAR 1:1 DAR 1:1], 90k tbr (attached pic)\n",
         facts(2.16, 0, 0, 0, 1, "[true]")},
        {"first video stream wins",
         "Stream #0:0: Video: h264, 640x360, 29.97 fps, 29.97 tbr\nStream #0:1: Video: h264, 1920x1080, 25 fps\n",
         facts(0, 640, 360, 29.97, 0, "null")},
        {"two audio streams", "Stream #0:0: Audio: aac, 48000 Hz, stereo, fltp\nStream #0:1: Audio: pcm, 8000 Hz, mono, s16\n",
         facts(0, 0, 0, 0, 2, "[false,true]")},
        {"duration N/A", "  Duration: N/A, bitrate: N/A\n", facts(0, 0, 0, 0, 0, "null")},
        {"codec tags are no size", "Stream #0:0: Video: mjpeg (jpeg / 0x6765706A), 0x1, 12x0\n",
         facts(0, 0, 0, 0, 0, "null")},
        {"metadata, last wins, output ignored",
         "    ARTIST  : First\n    artist          : Some Artist\n  album_artist: Band & Co\n"
         "Output #0, null, to 'pipe:':\n  Stream #0:0: Audio: pcm, mono,\n    artist : Other\n",
         facts(0, 0, 0, 0, 0, "null", "Some Artist", "Band \\u0026 Co")},
        {"crlf lines", "Duration: 01:00:00.5\r\nStream #0:0: Video: vp9, 320x240, 30 fps\r\n",
         facts(3600.5, 320, 240, 30, 0, "null")},
    };
    // Comparing the encoded text rather than the fields also pins the field order and the
    // difference between a null mono list and a filled one.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [got, err] = json::encode(parseMediaInfo(tc.log));
        ASSERT_FALSE(err);
        EXPECT_EQ(got, tc.want);
    }
    // A duration too large to be finite cannot be encoded.
    auto huge = parseMediaInfo("Duration: " + std::string(400, '9') + ":00:00\n");
    // Four hundred nines exceed the largest double, about 1.8e308, so the value becomes infinity,
    // which JSON cannot express; encode must report that as an error.
    EXPECT_TRUE(std::isinf(huge.Duration));
    EXPECT_TRUE(json::encode(huge).err);
}

// Writes the values as signed 16-bit little-endian samples, the form the reducer reads. For
// example, -1 becomes FF FF and -32768 becomes 00 80.
std::string samples(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        auto u = std::uint16_t(std::int16_t(v));
        out += char(u & 0xff);
        out += char(u >> 8);
    }
    return out;
}

// A peak is the largest absolute sample of a bucket as a rounded percentage of 32768. So 163 gives
// 0.497 and becomes 0, 164 gives 0.5005 and becomes 1, and 32767 becomes 100. With three samples
// to a bucket, 1000, 2000 and 3000 give 9 (9.16 rounded), and the lone 32767 after them forms a
// bucket of its own.
TEST(analysis, peakOutputReducesSamplesToPercentages) {
    struct {
        std::string name;
        std::int64_t bucket;
        std::string bytes;
        std::vector<std::int64_t> want;
    } cases[] = {
        {"full-scale negative", 2, samples({-32768, 0}), {100}},
        {"silence", 2, samples({0, 0, 0, 0}), {0, 0}},
        {"half scale rounds half up", 1, samples({16384, 163, 164, -1}), {50, 0, 1, 0}},
        {"last partial bucket", 3, samples({1000, 2000, 3000, 32767}), {9, 100}},
        {"odd final byte ignored", 1, samples({32767}) + "\x01", {100}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Every split point, so a sample may straddle two writes.
        for (std::size_t cut = 0; cut <= tc.bytes.size(); cut++) {
            // A fresh reducer for each cut, since it carries half a sample and a part-filled
            // bucket from one write to the next. The first and last cuts also make one of the two
            // writes empty.
            peakOutput p(tc.bucket);
            EXPECT_EQ(p.Write(std::span<const char>(tc.bytes.data(), cut)).n, cut);
            p.Write(std::span<const char>(tc.bytes.data() + cut, tc.bytes.size() - cut));
            // The last, part-filled bucket appears only on flush. When the samples fill their
            // buckets exactly, as in the silence case, flush must add nothing.
            p.flush();
            EXPECT_EQ(p.peaks, tc.want) << "cut " << cut;
        }
    }
    // One sample to a bucket would make 9000 peaks; the list has to stop at maxPeaks however much
    // input follows.
    peakOutput many(1);
    std::string lots = samples({100}), all;
    for (int i = 0; i < 9000; i++) all += lots;
    many.Write(std::span<const char>(all.data(), all.size()));
    many.flush();
    EXPECT_EQ(many.peaks.size(), maxPeaks);
}

TEST(analysis, bucketsKeysAndArguments) {
    // The bucket is counted in samples at 4000 a second. Forty samples, or 100 peaks a second, is
    // the smallest. At 81.91 seconds that gives 327640 / 40 = 8191 peaks, and 82 seconds would
    // give 8200, so the bucket grows to 41 and the count falls to 8000.
    struct { double duration; std::int64_t bucket; } buckets[] = {
        {0.5, 40}, {10, 40}, {60, 40}, {81.91, 40}, {82, 41}, {600, 294}, {3600, 1759},
    };
    for (const auto& tc : buckets) EXPECT_EQ(waveformBucket(tc.duration), tc.bucket) << tc.duration;

    // The parts are joined with NUL, which cannot occur in a path, so two different requests
    // cannot run together into one key. The time enters as text with three decimals, so 1.0004 and
    // 1.0 share an entry.
    EXPECT_EQ(analysisKey("Clips/a.mov", "poster", 1.0004), std::string("Clips/a.mov") + '\0' + "poster" + '\0' + "1.000");
    EXPECT_EQ(analysisKey("a", "poster", 1.0004), analysisKey("a", "poster", 1.0));
    // Letter case counts here, unlike in pathKey: two spellings are two entries.
    EXPECT_NE(analysisKey("a", "info", 0), analysisKey("A", "info", 0));
    // Rounding is to the nearest millisecond, so 0.0004 gives 0.000 and 0.0005 gives 0.001.
    struct { double t; std::string want; } times[] = {{0, "0.000"}, {12.5, "12.500"}, {0.0004, "0.000"}, {0.0005, "0.001"}, {86400, "86400.000"}};
    for (const auto& tc : times) EXPECT_EQ(fixedSeconds(tc.t), tc.want) << tc.t;

    // The order is part of the expectation: ffmpeg applies an option to the next file named after
    // it, so the limits on protocols, formats and probing must stand before -i to govern the
    // input.
    const std::vector<std::string> fixed{
        "-hide_banner", "-nostdin", "-max_alloc", "67108864", "-threads", "1", "-filter_threads", "1",
        "-protocol_whitelist", "http,tcp", "-format_whitelist",
        "mov,matroska,webm,mxf,avi,mpeg,mpegts,flv,ogg,wav,mp3,flac,aiff,aac,asf,ac3,jpeg_pipe,png_pipe,webp_pipe,"
        "tiff_pipe,bmp_pipe,gif",
        "-probesize", "5000000", "-analyzeduration", "5000000"};
    // Whether -ss appears depends on the time itself, not on its printed form: 0 omits it, while
    // 0.0004 adds it with the text 0.000.
    struct { bool quiet; double time; std::vector<std::string> middle; } lines[] = {
        {false, 0, {}},
        {true, 0, {"-loglevel", "error"}},
        {false, 0.0004, {"-ss", "0.000"}},
        {true, 12.5, {"-loglevel", "error", "-ss", "12.500"}},
    };
    for (const auto& tc : lines) {
        auto want = fixed;
        want.insert(want.end(), tc.middle.begin(), tc.middle.end());
        want.insert(want.end(), {"-i", "http://x/y", "-f", "null", "-"});
        EXPECT_EQ(analyzerArgs("http://x/y", tc.quiet, tc.time, {"-f", "null", "-"}), want);
    }

    // Variables are dropped by their whole name in either letter case. MY_PROXY_HOST and
    // FFREPORT_DIR merely contain such a name, and X has one in its value, so they stay, in their
    // original order.
    EXPECT_EQ(analyzerEnv({"HOME=/root", "HTTPS_PROXY=a", "Http_Proxy=b", "all_proxy=c", "no_proxy=d", "FFREPORT=e",
                           "ffreport=f", "MY_PROXY_HOST=g", "FFREPORT_DIR=h", "X=_proxy", "PATH=/bin"}),
              (std::vector<std::string>{"HOME=/root", "MY_PROXY_HOST=g", "FFREPORT_DIR=h", "X=_proxy", "PATH=/bin"}));

    // Two causes override the caller's message, and the first is found even when wrapped: an
    // unavailable analyzer keeps its own error, and a passed deadline gets a fixed text.
    // Everything else, cancellation included, is reported with the message passed in.
    EXPECT_TRUE(mediaRunError("m", wrapError("run", errAnalyzerUnavailable)).is(errAnalyzerUnavailable));
    EXPECT_EQ(mediaRunError("m", wrapError("run", errDeadlineExceeded)).text(), "media analysis timed out");
    EXPECT_EQ(mediaRunError("could not inspect this media format", newError("exit 1")).text(),
              "could not inspect this media format");
    EXPECT_EQ(mediaRunError("could not inspect this media format", errCanceled).text(),
              "could not inspect this media format");
}

// With a limit of 10, six bytes fit, and five more would make 11, so that write is refused whole
// and leaves the data untouched. Four more then still fit and fill the limit exactly, after which
// even one byte is refused.
TEST(analysis, limitedOutputTakesWholeWritesOnly) {
    limitedOutput out(10);
    EXPECT_EQ(out.Write(std::span<const char>("123456", 6)).n, 6u);
    auto refused = out.Write(std::span<const char>("12345", 5));
    EXPECT_EQ(refused.n, 0u);
    EXPECT_TRUE(refused.err.is(errOutputLimit));
    EXPECT_EQ(out.Write(std::span<const char>("1234", 4)).n, 4u);
    EXPECT_TRUE(out.Write(std::span<const char>("1", 1)).err);
    EXPECT_EQ(out.data, "1234561234");
}

// The device is the same for every status made here, so tests vary the inode, size or modification
// time, and set dev themselves when that is the point.
rootfs::fileInfo status(std::uint64_t ino, std::int64_t size = 1, std::int64_t mtime = 1) {
    rootfs::fileInfo fi;
    fi.dev = 7;
    fi.ino = ino;
    fi.size = size;
    fi.mtimeNanos = mtime;
    return fi;
}

// The content is irrelevant to the cache; the length is what counts against its byte bound.
std::shared_ptr<const std::string> bytesOf(std::size_t n) { return std::make_shared<const std::string>(n, 'x'); }

// consistent is the invariant of the cache: map and list agree, bytes is their sum.
void consistent(mediaAnalysis& m) {
    // The cache's own mutex is taken here, so the caller must not hold it, and the check may run
    // beside other users of the cache.
    std::lock_guard lock(m.mu);
    ASSERT_EQ(m.cache.size(), m.order.size());
    std::int64_t sum = 0;
    for (auto it = m.order.begin(); it != m.order.end(); ++it) {
        auto found = m.cache.find(it->key);
        // The map must point at this very list node, not merely hold the same key. Together with
        // the equal sizes this rules out duplicate keys in the list and map entries whose node has
        // gone.
        ASSERT_TRUE(found != m.cache.end() && found->second == it);
        sum += std::int64_t(it->data->size());
    }
    EXPECT_EQ(sum, m.bytes);
    EXPECT_LE(m.bytes, maxCacheBytes);
    EXPECT_LE(m.cache.size(), maxCacheEntries);
}

TEST(analysis, cacheIsBoundedLeastRecentlyUsedAndNoticesChanges) {
    auto m = newMediaAnalysis("/none");
    // Two default statuses are not the same media although their fields agree, so information that
    // was not filled in cannot match a cached entry.
    EXPECT_FALSE(sameMedia(rootfs::fileInfo{}, rootfs::fileInfo{}));
    struct { rootfs::fileInfo other; bool same; } variants[] = {
        {status(1), true}, {status(2), false}, {status(1, 2), false}, {status(1, 1, 2), false},
    };
    for (const auto& v : variants) EXPECT_EQ(sameMedia(status(1), v.other), v.same);
    // Inode numbers are unique only within one device, so the device has to take part in the
    // comparison.
    auto other = status(1);
    other.dev = 8;
    EXPECT_FALSE(sameMedia(status(1), other));

    // Entry number i gets inode i + 1, which is why the lookups below pair k1 with status(2) and
    // k2 with status(3). The loop fills the cache exactly to its entry limit without evicting
    // anything.
    for (std::size_t i = 0; i < maxCacheEntries; i++) m->remember("k" + std::to_string(i), status(i + 1), bytesOf(1));
    consistent(*m);
    ASSERT_TRUE(m->lookup("k0", status(1)));   // the oldest is now the newest
    // One entry over the limit pushes out one other. The lookup just before moved k0 to the recent
    // end, which leaves k1 as the victim.
    m->remember("new", status(9999), bytesOf(1));
    consistent(*m);
    EXPECT_TRUE(m->lookup("k0", status(1)));
    EXPECT_FALSE(m->lookup("k1", status(2)));   // the least recently used went
    EXPECT_EQ(m->cache.size(), maxCacheEntries);

    // A stale lookup drops the entry; replacing a key keeps one entry.
    EXPECT_FALSE(m->lookup("k2", status(3, 5)));
    // The status is the right one this time, so the miss proves that the stale lookup before it
    // removed the entry instead of just refusing it.
    EXPECT_FALSE(m->lookup("k2", status(3)));
    m->remember("k3", status(4), bytesOf(10));
    m->remember("k3", status(4), bytesOf(20));
    EXPECT_EQ(m->lookup("k3", status(4))->size(), 20u);
    consistent(*m);

    // Only the data lengths count against the byte bound; a result larger than the
    // bound alone is dropped at once.
    m->remember("big1", status(1), bytesOf(std::size_t(maxCacheBytes / 2 + 1)));
    // Two results of half the bound plus one byte cannot stay together. Eviction starts at the
    // oldest, so the small entries go first, and big1 follows because the sum is still too large.
    m->remember("big2", status(1), bytesOf(std::size_t(maxCacheBytes / 2 + 1)));
    consistent(*m);
    EXPECT_TRUE(m->lookup("big2", status(1)));
    EXPECT_FALSE(m->lookup("big1", status(1)));
    m->remember("huge", status(1), bytesOf(std::size_t(maxCacheBytes + 1)));
    consistent(*m);
    EXPECT_FALSE(m->lookup("huge", status(1)));
}

// Eight threads share 3000 keys and two inodes, so hits, stale drops, replacements and evictions
// of the same keys overlap. The invariant is checked after the joins, when a lost update would
// show in the byte sum or the links.
TEST(analysis, concurrencyCacheUseFromManyThreads) {
    auto m = newMediaAnalysis("/none");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // A fixed seed for each thread repeats its sequence of calls from run to run; only the
            // interleaving differs.
            std::mt19937 rng{std::uint32_t(t)};
            for (int i = 0; i < 3000; i++) {
                auto k = "k" + std::to_string(rng() % 3000);
                auto st = status(rng() % 2 + 1);
                if (rng() % 2) {
                    m->remember(k, st, bytesOf(rng() % 100000));
                } else if (auto hit = m->lookup(k, st)) {
                    // The result is read after lookup has returned, when another thread may
                    // already be evicting the same key, so the bytes must outlive their entry.
                    EXPECT_LE(hit->size(), 100000u);
                }
            }
        });
    for (auto& th : threads) th.join();
    consistent(*m);
}

// Each header in extra must bring its own line end, because the blank line that closes the head
// follows directly. Asking the server to close the connection marks the end of the reply.
std::string requestText(const std::string& method, const std::string& path, const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

TEST(analysis, loopbackReaderServesOnlyItsTokenAndCloses) {
    // Counted before the folder, root, file and reader exist and compared again at the end, once
    // those holding descriptors have been reset.
    int fds = openFDs();
    testing::hostedFolder folder;
    folder.write("clip.bin", "0123456789");
    auto [root, rerr] = rootfs::root::open(folder.path);
    ASSERT_FALSE(rerr);
    auto [f, ferr] = root->openFile("clip.bin", O_RDONLY, 0);
    ASSERT_FALSE(ferr);
    auto [info, serr] = f->stat();
    ASSERT_FALSE(serr);
    ASSERT_EQ(f->seek(7, 0).value, 7);   // the reader must not use the file's position
    auto [reader, err] = openAnalysisReader(*f, info);
    ASSERT_FALSE(err) << err.text();
    std::smatch m;
    // The address has the form of a stage name behind a port picked at run time. The groups
    // capture the port and the path, which serves as the token.
    ASSERT_TRUE(std::regex_match(reader->address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/upload-[0-9a-f]{32}))")))
        << reader->address;
    int port = std::stoi(m[1]);
    std::string token = m[2];
    auto lastModified = webdav::httpDate(info.mtimeNanos);
    // The token has to match as a whole path: one digit less or a further component gives 404. A
    // method other than GET or HEAD gets the same 404 even with the right token, so the answer
    // does not reveal that the token exists.
    struct { std::string name, request, status, body; } cases[] = {
        {"whole", requestText("GET", token), "HTTP/1.1 200", "0123456789"},
        {"range", requestText("GET", token, "Range: bytes=2-4\r\n"), "HTTP/1.1 206", "234"},
        {"suffix range", requestText("GET", token, "Range: bytes=-3\r\n"), "HTTP/1.1 206", "789"},
        {"head", requestText("HEAD", token), "HTTP/1.1 200", ""},
        {"not modified", requestText("GET", token, "If-Modified-Since: " + lastModified + "\r\n"), "HTTP/1.1 304", ""},
        {"other path", requestText("GET", "/upload-00000000000000000000000000000000"), "HTTP/1.1 404", "404 page not found\n"},
        {"token prefix", requestText("GET", token.substr(0, token.size() - 1)), "HTTP/1.1 404", "404 page not found\n"},
        {"below token", requestText("GET", token + "/x"), "HTTP/1.1 404", "404 page not found\n"},
        {"post", requestText("POST", token, "Content-Length: 0\r\n"), "HTTP/1.1 404", "404 page not found\n"},
        {"put", requestText("PUT", token, "Content-Length: 1\r\n") + "x", "HTTP/1.1 404", "404 page not found\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto reply = testing::rawHTTP(port, tc.request);
        EXPECT_TRUE(reply.starts_with(tc.status)) << reply;
        auto split = reply.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(split + 4), tc.body);
        // A HEAD reply has no body but must still announce the 10 bytes that a GET would send.
        if (tc.name == "head") {
            EXPECT_NE(reply.find("Content-Length: 10\r\n"), std::string::npos) << reply;
        }
    }
    reader->close();
    // After close nothing may answer on the port, and an empty reply stands for that; the two
    // seconds bound the wait.
    EXPECT_EQ(testing::rawHTTP(port, requestText("GET", token), 2s), "");
    // The reader was opened on a reference to the file, so it goes first, then the file, then the
    // root.
    reader.reset();
    f.reset();
    root.reset();
    EXPECT_EQ(openFDs(), fds);
}

TEST(analysis, realAnalyzerMediaFacts) {
    analysed a;
    a.make("av.mov", "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=sample_rate=8000:duration=2 "
                     "-ac 2 -c:v mjpeg -q:v 10 -c:a pcm_s16le");
    a.make("mono.wav", "-f lavfi -i sine=sample_rate=8000:duration=3 -c:a pcm_s16le");
    a.make("stereo.wav", "-f lavfi -i sine=sample_rate=8000:duration=3 -ac 2 -c:a pcm_s16le");
    // The first stream is widened to stereo and the second stays mono, which tests that the mono
    // list follows the stream order.
    a.make("two.mkv", "-f lavfi -i sine=sample_rate=8000:duration=2 -f lavfi -i sine=frequency=220:sample_rate=8000:"
                      "duration=2 -filter_complex '[0:a]pan=stereo|c0=c0|c1=c0[s]' -map '[s]' -map 1:a -c:a pcm_s16le");
    a.make("cover.jpg", "-f lavfi -i testsrc=size=64x64:duration=1 -frames:v 1");
    // The picture is stored as a video stream marked as attached, so the expected size and frame
    // rate stay 0. At 8000 Hz an MP3 frame holds 576 samples, or 72 ms, and the encoder's padding
    // brings the file to 30 frames: hence 2.16 seconds rather than 2.
    a.make("cover.mp3", "-f lavfi -i sine=sample_rate=8000:duration=2 -i " + a.folder.at("cover.jpg") +
                            " -map 0 -map 1 -c:a libmp3lame -b:a 32k -c:v copy -disposition:v attached_pic "
                            "-metadata artist=Someone -metadata 'album_artist=Band&Co' -id3v2_version 3");
    a.make("plain.mov", "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 -c:v mjpeg");
    // The streams are copied and only a rotation is added, so the stored picture stays 320x240
    // while the facts must say 240x320.
    auto cmd = "/usr/bin/ffmpeg -nostdin -v error -y -i " + a.folder.at("plain.mov") +
               " -c copy -metadata:s:v:0 rotate=90 " + a.folder.at("Clips/rotated.mov");
    // This command does not go through make, so the folder has to exist before it runs.
    fs::create_directories(a.folder.at("Clips"));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    struct { std::string path, want; } cases[] = {
        {"av.mov", facts(2, 320, 240, 25, 1, "[false]")},
        {"mono.wav", facts(3, 0, 0, 0, 1, "[true]")},
        {"stereo.wav", facts(3, 0, 0, 0, 1, "[false]")},
        {"two.mkv", facts(2, 0, 0, 0, 2, "[false,true]")},
        {"cover.mp3", facts(2.16, 0, 0, 0, 1, "[true]", "Someone", "Band\\u0026Co")},
        {"Clips/rotated.mov", facts(1, 240, 320, 25, 0, "null")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto rec = a.get("info", "path=" + tc.path);
        EXPECT_EQ(rec.status, 200) << rec.body;
        EXPECT_EQ(rec.body, tc.want);
        EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(rec.headers.get("Content-Length"), std::to_string(tc.want.size()));
        EXPECT_EQ(rec.headers.get("X-Tolvo-Media-API"), "1");
    }
    // Every analyzer run has been waited for by the time its response is complete.
    EXPECT_TRUE(noChildren());
}

// jpegSize reads the frame size from the first start-of-frame marker.
std::pair<int, int> jpegSize(const std::string& d) {
    // Starts behind the two-byte start-of-image marker. The bound keeps the furthest byte read, i
    // + 8, inside the data, so a truncated image ends the loop and yields 0 by 0.
    for (std::size_t i = 2; i + 9 < d.size();) {
        if (static_cast<unsigned char>(d[i]) != 0xFF) return {0, 0};
        auto marker = static_cast<unsigned char>(d[i + 1]);
        auto len = (static_cast<unsigned char>(d[i + 2]) << 8) | static_cast<unsigned char>(d[i + 3]);
        // After the marker and the length come one byte of precision, two of height and two of
        // width, all big-endian. Height is stored first, so the pair is put together in the
        // opposite order.
        if (marker >= 0xC0 && marker <= 0xC3)
            return {(static_cast<unsigned char>(d[i + 7]) << 8) | static_cast<unsigned char>(d[i + 8]),
                    (static_cast<unsigned char>(d[i + 5]) << 8) | static_cast<unsigned char>(d[i + 6])};
        // The length counts its own two bytes but not the marker's two. A segment of length 16 at
        // offset 2 therefore leads to offset 20.
        i += 2 + std::size_t(len);
    }
    return {0, 0};
}

TEST(analysis, realAnalyzerPostersFitWithinTheirBox) {
    analysed a;
    a.make("wide.mov", "-f lavfi -i testsrc=size=1280x720:rate=5:duration=2 -c:v mjpeg");
    a.make("tall.mov", "-f lavfi -i testsrc=size=200x1000:rate=5:duration=2 -c:v mjpeg");
    a.make("sound.wav", "-f lavfi -i sine=sample_rate=8000:duration=1 -c:a pcm_s16le");
    // The picture is scaled to fit 640 by 640 with its shape kept: 1280x720 is halved to 640x360,
    // and 200x1000 shrinks by 0.64 to 128x640.
    struct { std::string query; int w, h; } cases[] = {
        {"path=wide.mov", 640, 360}, {"path=wide.mov&time=1.5", 640, 360}, {"path=tall.mov&time=0", 128, 640},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.query);
        auto rec = a.get("poster", tc.query);
        ASSERT_EQ(rec.status, 200) << rec.body;
        EXPECT_EQ(rec.headers.get("Content-Type"), "image/jpeg");
        EXPECT_EQ(rec.headers.get("Content-Length"), std::to_string(rec.body.size()));
        EXPECT_TRUE(rec.body.starts_with("\xFF\xD8"));
        EXPECT_EQ(jpegSize(rec.body), std::make_pair(tc.w, tc.h));
    }
    auto started = a.engine->started.load();
    // One request asks for a time far beyond the two-second clip, the other for a picture from a
    // file without video. Both end as 422, since the fault lies with the media and not with the
    // service.
    struct { std::string query, text; } failures[] = {
        {"path=wide.mov&time=30", "could not create a thumbnail for this media\n"},
        {"path=sound.wav", "could not create a thumbnail for this media\n"},
    };
    for (const auto& tc : failures) {
        auto rec = a.get("poster", tc.query);
        EXPECT_EQ(rec.status, 422);
        EXPECT_EQ(rec.body, tc.text);
    }
    // A poster never runs the info analysis.
    EXPECT_EQ(a.engine->started.load(), started + 2);
    // Two posters of this file have succeeded, yet its facts are not in the cache, so a poster
    // leaves no info entry behind.
    EXPECT_FALSE(a.engine->lookup(analysisKey("wide.mov", "info", 0), a.store->check("wide.mov").value));
}

TEST(analysis, realAnalyzerWaveforms) {
    analysed a;
    a.make("ten.wav", "-f lavfi -i sine=sample_rate=8000:duration=10 -c:a pcm_s16le");
    a.make("minute.wav", "-f lavfi -i sine=sample_rate=8000:duration=60 -ac 2 -c:a pcm_s16le");
    a.make("long.wav", "-f lavfi -i sine=sample_rate=4000:duration=600 -c:a pcm_s16le");
    a.make("quiet.wav", "-f lavfi -i anullsrc=sample_rate=8000:channel_layout=mono -t 2 -c:a pcm_s16le");
    a.make("silent.mov", "-f lavfi -i testsrc=size=64x64:rate=5:duration=1 -c:v mjpeg");
    // The rate is 4000 samples a second divided by the bucket. Ten seconds in buckets of 40 give
    // 1000 peaks; 600 seconds are 2400000 samples, which in buckets of 294 fill 8163 and leave a
    // partial one, 8164 in all.
    struct { std::string path; double rate; std::size_t peaks; } cases[] = {
        {"ten.wav", 100, 1000}, {"minute.wav", 100, 6000}, {"long.wav", 4000.0 / 294, 8164}, {"quiet.wav", 100, 200},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto rec = a.get("waveform", "path=" + tc.path);
        ASSERT_EQ(rec.status, 200) << rec.body;
        EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
        EXPECT_FALSE(rec.body.ends_with("\n"));
        waveform wf;
        ASSERT_FALSE(json::decode(rec.body, wf)) << rec.body;
        EXPECT_EQ(wf.Rate, tc.rate);
        EXPECT_EQ(wf.Start, 0);
        ASSERT_TRUE(wf.Peaks);
        EXPECT_EQ(wf.Peaks->size(), tc.peaks);
        for (auto p : *wf.Peaks) ASSERT_TRUE(p >= 0 && p <= 100);
        // The generated tone peaks near an eighth of full scale (less once stereo is
        // mixed down); silence is 0.
        auto mid = (*wf.Peaks)[wf.Peaks->size() / 2];
        if (tc.path == "quiet.wav") {
            EXPECT_EQ(mid, 0);
        } else {
            // An eighth of full scale is 12.5 percent, which rounds to 13 as the upper end; the
            // lower end leaves room for the level lost in mixing stereo down.
            EXPECT_TRUE(mid >= 8 && mid <= 13) << mid;
        }
        // The facts computed on the way are cached too.
        EXPECT_TRUE(a.engine->lookup(analysisKey(tc.path, "info", 0), a.store->check(tc.path).value));
    }
    // A file with video alone is refused once its facts show no audio stream.
    auto rec = a.get("waveform", "path=silent.mov");
    EXPECT_EQ(rec.status, 422);
    EXPECT_EQ(rec.body, "no playable audio stream was found\n");
}

TEST(analysis, cacheAnswersRepeatsAndRecomputesChangedFiles) {
    analysed a;
    a.make("clip.wav", "-f lavfi -i sine=sample_rate=8000:duration=1 -c:a pcm_s16le");
    auto first = a.get("info", "path=clip.wav");
    ASSERT_EQ(first.status, 200) << first.body;
    auto started = a.engine->started.load();
    auto again = a.get("info", "path=clip.wav");
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(a.engine->started.load(), started);
    // Another spelling is another entry, even of the very same file.
    EXPECT_EQ(a.get("info", "path=CLIP.wav").status, 404);
    // A hard link shares inode, size and modification time, so the status would match the cached
    // entry. That a run is started all the same shows the key alone separates the two names; the
    // expected count moves up with it.
    fs::create_hard_link(a.folder.at("clip.wav"), a.folder.at("CLIP.wav"));
    EXPECT_EQ(a.get("info", "path=CLIP.wav").body, first.body);
    EXPECT_EQ(a.engine->started.load(), ++started);

    // PROPFIND shows the cached facts and never starts an analysis.
    auto propfind = [&](const std::string& path) {
        return a.call("PROPFIND", "/dav/" + path, "", {{"Depth", "0"}}).body;
    };
    // The property carries the JSON facts as base64, so the encoded text of the first answer can
    // be searched for in the reply.
    auto shown = codec::base64(first.body);
    EXPECT_NE(propfind("clip.wav").find(shown), std::string::npos);
    // A folder's listing finds them for its children too, by each child's own status.
    EXPECT_NE(a.call("PROPFIND", "/dav/", "", {{"Depth", "1"}}).body.find(shown), std::string::npos);
    a.make("other.wav", "-f lavfi -i sine=sample_rate=8000:duration=1 -c:a pcm_s16le");
    EXPECT_EQ(propfind("other.wav").find("tolvo-info"), std::string::npos);
    EXPECT_EQ(a.engine->started.load(), started);

    // A new modification time makes the entry stale: dropped, then computed again.
    auto path = a.folder.at("clip.wav");
    // A whole second is a step that coarse file timestamps can still represent; the content stays
    // as it was.
    fs::last_write_time(path, fs::last_write_time(path) + 1s);
    EXPECT_EQ(propfind("clip.wav").find("tolvo-info"), std::string::npos);
    EXPECT_EQ(a.get("info", "path=clip.wav").body, first.body);
    // One run for the recomputed facts, and none for the PROPFIND that met the stale entry before
    // it.
    EXPECT_EQ(a.engine->started.load(), started + 1);
    EXPECT_NE(propfind("clip.wav").find(shown), std::string::npos);

    // A fresh engine, as after a restart, computes everything again.
    a.svc->attachAnalysis(newMediaAnalysis(a.engine->ffmpeg));
    EXPECT_EQ(propfind("clip.wav").find("tolvo-info"), std::string::npos);
    EXPECT_EQ(a.get("info", "path=clip.wav").status, 200);
    // Read from svc->media because engine was taken from the earlier attachment. The new engine
    // counts from zero.
    EXPECT_EQ(a.svc->media->started.load(), 1);
}

TEST(analysis, fileReplacedDuringAnalysisIsAConflict) {
    testing::tempDir spare;
    // The stand-in swaps the file just before the waveform run, then runs the analyzer.
    analysed a("exit 1\n");
    // The fixture began with a dummy script because its default is a link to the real program,
    // which this rewrite would follow. Only the waveform run has s16le among its arguments, so the
    // info run sees the old file, and the swap falls between the two. On the retry the spare is
    // gone, mv fails silently and the analyzer runs as usual.
    writeExecutable(a.engine->ffmpeg, "#!/bin/sh\ncase \"$*\" in *s16le*) mv -f '" + spare.at("next.wav") + "' '" +
                                          a.folder.at("clip.wav") + "' 2>/dev/null ;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
    a.make("clip.wav", "-f lavfi -i sine=sample_rate=8000:duration=2 -c:a pcm_s16le");
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=8000:duration=3 "
                           "-c:a pcm_s16le " + spare.at("next.wav")).c_str()), 0);
    auto rec = a.get("waveform", "path=clip.wav");
    EXPECT_EQ(rec.status, 409);
    EXPECT_EQ(rec.body, "the media changed during analysis; retry with the current file\n");
    auto st = a.store->check("clip.wav").value;
    // The status is that of the file now in place, so this shows that peaks of the old file were
    // not stored for the new one.
    EXPECT_FALSE(a.engine->lookup(analysisKey("clip.wav", "waveform", 0), st));
    auto started = a.engine->started.load();
    auto retry = a.get("waveform", "path=clip.wav");
    EXPECT_EQ(retry.status, 200) << retry.body;
    EXPECT_EQ(a.engine->started.load(), started + 2);   // facts and waveform of the new file
}

TEST(analysis, standInSeesTheCommandLineAndAScrubbedEnvironment) {
    testing::tempDir out;
    analysed a("for x in \"$@\"; do printf '%s\\n' \"$x\"; done > '" + out.at("args") + "'\nenv > '" + out.at("env") +
               "'\nexit 1\n");
    a.folder.write("clip.mov", "not really media");
    struct { const char* name; const char* value; } vars[] = {
        {"HTTPS_PROXY", "http://proxy"}, {"Http_Proxy", "http://proxy"}, {"FFREPORT", "file=/tmp/x"},
        {"MY_PROXY_HOST", "kept"}, {"FFREPORT_DIR", "kept"},
    };
    // Set in the test's own environment, from which the analyzer's is derived, and removed before
    // any check so that a failure does not carry them into other tests.
    for (const auto& v : vars) ::setenv(v.name, v.value, 1);
    auto rec = a.get("info", "path=clip.mov");
    auto env = readText(out.at("env"));
    for (const auto& v : vars) ::unsetenv(v.name);
    EXPECT_EQ(rec.status, 422);
    EXPECT_EQ(rec.body, "could not inspect this media format\n");
    for (std::string gone : {"HTTPS_PROXY=", "Http_Proxy=", "FFREPORT="})
        EXPECT_EQ(env.find("\n" + gone), std::string::npos) << gone;
    EXPECT_NE(env.find("MY_PROXY_HOST=kept\n"), std::string::npos);
    EXPECT_NE(env.find("FFREPORT_DIR=kept\n"), std::string::npos);

    auto lines = [&] {
        std::vector<std::string> v;
        std::istringstream in(readText(out.at("args")));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    };
    auto args = lines();
    auto at = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(at, args.end());
    // The port and token differ from run to run, so the address is taken from the recorded
    // arguments and put into the expected line.
    auto address = *(at + 1);
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:\d+/upload-[0-9a-f]{32})"))) << address;
    // The question marks make both streams optional, so a file without video or without audio can
    // still be inspected. With a length of 0 and plain copying nothing is decoded; the facts come
    // from the log.
    EXPECT_EQ(args, analyzerArgs(address, false, 0, {"-t", "0", "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f",
                                                      "null", "-"}));
    // The reader went with the analysis.
    auto port = std::stoi(address.substr(17));
    EXPECT_EQ(testing::rawHTTP(port, requestText("GET", address.substr(address.rfind('/'))), 2s), "");

    EXPECT_EQ(a.get("poster", "path=clip.mov&time=12.5").status, 422);
    args = lines();
    address = args[std::size_t(std::find(args.begin(), args.end(), "-i") - args.begin()) + 1];
    // The video stream is mapped without a question mark here, so a file that has none makes the
    // run fail instead of giving an empty picture.
    EXPECT_EQ(args, analyzerArgs(address, true, 12.5,
                                 {"-map", "0:v:0", "-an", "-frames:v", "1", "-vf",
                                  "scale=640:640:force_original_aspect_ratio=decrease", "-c:v", "mjpeg", "-threads",
                                  "1", "-f", "image2pipe", "-"}));

    // A waveform without facts runs the info first; the stand-in's empty log has no audio.
    writeExecutable(a.engine->ffmpeg, "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(a.get("waveform", "path=clip.mov").body, "no playable audio stream was found\n");
    // An audio stream of unknown length gives nothing to sample either.
    writeExecutable(a.engine->ffmpeg, "#!/bin/sh\nprintf '  Duration: N/A, bitrate: N/A\\n"
                                      "  Stream #0:0: Audio: pcm, 8000 Hz, mono, s16\\n' >&2\n");
    a.folder.write("unknown.wav", "x");
    EXPECT_EQ(a.get("info", "path=unknown.wav").body, facts(0, 0, 0, 0, 1, "[true]"));
    auto wf = a.get("waveform", "path=unknown.wav");
    EXPECT_EQ(wf.status, 422);
    EXPECT_EQ(wf.body, "no playable audio stream was found\n");
}

TEST(analysis, infoLogIsCappedAt262144Bytes) {
    testing::tempDir out;
    analysed a("exec cat '" + out.at("log") + "' >&2\n");
    a.folder.write("clip.wav", "x");
    // Pads a valid log with spaces to exactly total bytes, which must be no less than the text
    // itself or the subtraction wraps. The temporary stream closes at the end of its statement, so
    // the file is complete before the analyzer reads it.
    auto logOf = [&](std::size_t total) {
        std::string log = "  Duration: 00:00:05.00, bitrate: 1 kb/s\n  Stream #0:0: Audio: pcm, 8000 Hz, mono, s16\n";
        log += std::string(total - log.size(), ' ');
        std::ofstream(out.at("log"), std::ios::trunc) << log;
    };
    logOf(262144);
    auto ok = a.get("info", "path=clip.wav");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, facts(5, 0, 0, 0, 1, "[true]"));
    // One byte more fails: as an exit failure when the analyzer meets the closed pipe,
    // or as an unavailable analyzer when it had already written everything.
    logOf(262145);
    a.folder.write("clip.wav", "y");   // another file, so nothing is cached
    auto over = a.get("info", "path=clip.wav");
    EXPECT_TRUE(over.status == 422 || over.status == 503) << over.status;
    EXPECT_FALSE(a.engine->lookup(analysisKey("clip.wav", "info", 0), a.store->check("clip.wav").value));
    logOf(4000000);
    // Four million bytes are far more than a pipe buffers, so the writer is still busy when its
    // pipe is closed and fails. Of the two outcomes allowed just above, only the 422 remains.
    auto flood = a.get("info", "path=clip.wav");
    EXPECT_EQ(flood.status, 422);
    EXPECT_EQ(flood.body, "could not inspect this media format\n");
}

TEST(analysis, missingOrHungAnalyzer) {
    testing::tempDir out;
    // The shell replaces itself with sleep by exec, so the recorded pid is that of the process
    // that hangs.
    analysed a("echo $$ > '" + out.at("pid") + "'\nexec sleep 30\n");
    int fds = openFDs();
    a.folder.write("clip.mov", "x");
    a.engine->timeout = 300ms;
    auto start = clock::now();
    auto rec = a.get("info", "path=clip.mov");
    EXPECT_EQ(rec.status, 422);
    EXPECT_EQ(rec.body, "media analysis timed out\n");
    EXPECT_LT(clock::now() - start, 10s);
    auto pid = std::stoi(readText(out.at("pid")));
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody
    // has waited for still exists, so failure here proves both steps.
    EXPECT_EQ(::kill(pid, 0), -1);   // killed and reaped
    EXPECT_TRUE(noChildren());

    fs::remove(a.engine->ffmpeg);
    rec = a.get("info", "path=clip.mov");
    EXPECT_EQ(rec.status, 503);
    EXPECT_EQ(rec.body, "the bundled media analyzer is not available\n");
    writeExecutable(a.engine->ffmpeg, "#!/bin/sh\nexit 0\n");
    ::chmod(a.engine->ffmpeg.c_str(), 0644);
    // A file that is present but not executable must count as unavailable, just like the missing
    // one, and not as a fault of the media.
    EXPECT_EQ(a.get("poster", "path=clip.mov").status, 503);
    EXPECT_EQ(openFDs(), fds);
}

TEST(analysis, clientGoneKillsTheAnalyzerAndNothingIsWritten) {
    testing::tempDir out;
    auto fifo = out.at("ready");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    analysed a("echo $$ > '" + fifo + "'\nexec sleep 30\n");
    a.folder.write("clip.mov", "x");
    // Opening without blocking returns at once although no writer exists yet, and with a reader in
    // place the script's echo does not have to wait. Close-on-exec keeps the descriptor out of the
    // analyzer.
    int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ready, 0);
    auto client = withCancel(background());
    std::string pidText;
    // The watcher ends the request once the stand-in has announced itself.
    std::thread watcher([&] {
        pollfd p{ready, POLLIN, 0};
        auto deadline = clock::now() + 20s;
        // The newline marks the pid as complete, since a read may deliver just part of it. The
        // text is written by this thread alone and used by the test after the join.
        while (pidText.find('\n') == std::string::npos && clock::now() < deadline) {
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[32];
            auto n = ::read(ready, buf, sizeof buf);
            if (n > 0) pidText.append(buf, std::size_t(n));
        }
        client.cancel();
    });
    // Built by hand instead of through the fixture's call, because the request has to carry the
    // cancellable context; the credentials therefore have to be added here.
    auto r = http::makeRequest("GET", "/tolvo-media/v1/info?path=clip.mov");
    r.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
    r.ctx = client.ctx;
    http::recorder rec;
    auto start = clock::now();
    a.svc->ServeHTTP(rec, r);
    watcher.join();
    ::close(ready);
    EXPECT_LT(clock::now() - start, 15s);
    // With the client gone there is no one to answer, so not even a status may be written, in
    // contrast to the timeout, which is reported.
    EXPECT_FALSE(rec.wroteHeader);
    EXPECT_EQ(rec.body, "");
    ASSERT_FALSE(pidText.empty());
    EXPECT_EQ(::kill(std::stoi(pidText), 0), -1);
    EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

TEST(analysis, concurrencyAtMostTwoAnalyzersRun) {
    testing::tempDir out;
    // Each stand-in stays a moment, counting the runs present beside it.
    analysed a("d='" + out.path + "'\nmkdir \"$d/run.$$\"\nls -d \"$d\"/run.* | wc -l >> \"$d/counts\"\nsleep 0.3\n"
               "rmdir \"$d/run.$$\"\nprintf '  Duration: 00:00:01.00\\n' >&2\n");
    // Different files, so no request can be answered from another's cached result and all five
    // have to run.
    for (int i = 0; i < 5; i++) a.folder.write("clip" + std::to_string(i) + ".wav", std::to_string(i));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<int> statuses(5);
    for (int i = 0; i < 5; i++)
        threads.emplace_back([&, i] { statuses[std::size_t(i)] = a.get("info", "path=clip" + std::to_string(i) + ".wav").status; });
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    std::istringstream counts(readText(out.at("counts")));
    int runs = 0, most = 0;
    for (int n; counts >> n;) {
        runs++;
        most = std::max(most, n);
    }
    EXPECT_EQ(runs, 5);
    // A run counts itself, so the largest number is the highest overlap seen and may equal the
    // slot limit but not pass it.
    EXPECT_LE(most, analysisSlots);
    EXPECT_EQ(a.engine->started.load(), 5);
}

}  // namespace
}  // namespace tolvo
