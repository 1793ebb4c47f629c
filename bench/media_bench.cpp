// What media answers cost: cached info over real connections against a small static
// GET (wrk, 8 connections), PROPFIND of 1,000 analysed files with and without their
// cached facts, and first analyses of a 60-second 1080p clip. Prints one table.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis.h"
#include "platform/codec.h"
#include "platform/http.h"
#include "service.h"
#include "storage.h"

namespace {

using namespace tolvo;
namespace fs = std::filesystem;
constexpr std::string_view volume = "6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7";

struct hosted {
    std::string dir;
    std::unique_ptr<storage> store;
    std::unique_ptr<service> svc;
    hosted() {
        dir = (fs::temp_directory_path() / "tolvo-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::exit(1);
        fs::create_directory(dir + "/.tolvo-server");
        std::ofstream(dir + "/.tolvo-server/volume") << volume;
        auto opened = openStorage(dir, volume);
        if (opened.err) std::exit(1);
        store = std::move(opened.value);
        svc = newService(*store, "editor", "s3cret");
        svc->attachAnalysis(newMediaAnalysis("/usr/bin/ffmpeg"));
    }
    ~hosted() {
        svc.reset();
        store.reset();
        fs::remove_all(dir);
    }
    http::recorder call(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        auto r = http::makeRequest(method, target);
        r.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
        for (const auto& [k, v] : headers) r.headers.set(k, v);
        http::recorder rec;
        svc->ServeHTTP(rec, r);
        return rec;
    }
};

bool make(const std::string& path, const std::string& args) {
    auto cmd = "/usr/bin/ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    return std::system(cmd.c_str()) == 0;
}

double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }

// wrkRate runs wrk with 8 connections for 3 seconds and returns its requests per second.
double wrkRate(int port, const std::string& path) {
    auto cmd = "wrk -t 4 -c 8 -d 3s -H 'Authorization: Basic " + codec::base64("editor:s3cret") +
               "' 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    if (!p) return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, p.get()))
        if (std::sscanf(line, "Requests/sec: %lf", &rate) == 1) break;
    return rate;
}

void row(const std::string& what, const std::string& value) { std::printf("| %-62s | %18s |\n", what.c_str(), value.c_str()); }

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void servedOverConnections() {
    hosted h;
    if (!make(h.dir + "/clip.wav", "-f lavfi -i sine=sample_rate=8000:duration=5 -c:a pcm_s16le")) return;
    std::ofstream(h.dir + "/small.txt") << "0123456789";
    if (h.call("GET", "/tolvo-media/v1/info?path=clip.wav").status != 200) return;
    auto [l, err] = http::listener::listenTCP4("127.0.0.1", 0);
    if (err) return;
    http::serverSettings settings;
    settings.handler = h.svc.get();
    http::server srv(settings);
    // clang before 16 cannot capture a structured binding, so the lambda takes the listener itself.
    std::thread serving([&srv, &listener = *l] { srv.serve(listener); });
    auto info = wrkRate(l->port(), "/tolvo-media/v1/info?path=clip.wav");
    auto small = wrkRate(l->port(), "/dav/small.txt");
    srv.close();
    serving.join();
    row("cached info, requests/s (wrk, 8 connections)", fixed(info, 0));
    row("static GET of a 10-byte file, requests/s (same)", fixed(small, 0));
}

void propfindOfAnalysedFolder() {
    hosted h;
    fs::create_directory(h.dir + "/media");
    const std::string facts = "{\"duration\":83.45,\"width\":1920,\"height\":1080,\"frameRate\":25,\"frameRateEstimated\":"
                              "false,\"audioStreams\":1,\"audioMono\":[false],\"artist\":\"\",\"albumArtist\":\"\"}";
    auto shared = std::make_shared<const std::string>(facts);
    for (int i = 0; i < 1000; i++) std::ofstream(h.dir + "/media/clip" + std::to_string(i) + ".mov") << i;
    auto measure = [&](int rounds) {
        auto start = clock::now();
        std::size_t bytes = 0;
        for (int i = 0; i < rounds; i++) bytes = h.call("PROPFIND", "/dav/media/", {{"Depth", "1"}}).body.size();
        return std::make_pair(seconds(clock::now() - start) / rounds * 1000, bytes);
    };
    auto [plain, plainBytes] = measure(10);
    for (int i = 0; i < 1000; i++) {
        auto name = "media/clip" + std::to_string(i) + ".mov";
        h.svc->media->remember(analysisKey(name, "info", 0), h.store->check(name).value, shared);
    }
    auto [withInfo, infoBytes] = measure(10);
    auto shown = h.call("PROPFIND", "/dav/media/", {{"Depth", "1"}}).body;
    std::size_t count = 0;
    for (auto at = shown.find("tolvo-info"); at != std::string::npos; at = shown.find("tolvo-info", at + 1)) count++;
    row("PROPFIND Depth 1 of 1,000 files, no cached facts, ms", fixed(plain, 1) + " (" + std::to_string(plainBytes / 1024) + " KiB)");
    row("PROPFIND Depth 1 of 1,000 analysed files with tolvo-info, ms",
        fixed(withInfo, 1) + " (" + std::to_string(infoBytes / 1024) + " KiB)");
    row("  tolvo-info elements in that answer", std::to_string(count / 2));
}

void firstAnalyses() {
    hosted h;
    auto clip = h.dir + "/hd.mp4";
    if (!make(clip, "-f lavfi -i testsrc=size=1920x1080:rate=25:duration=60 -f lavfi -i sine=duration=60 "
                    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 96k -shortest"))
        return;
    auto timed = [&](const std::string& op) {
        auto start = clock::now();
        auto rec = h.call("GET", "/tolvo-media/v1/" + op);
        auto t = seconds(clock::now() - start) * 1000;
        return rec.status == 200 ? fixed(t, 0) : "status " + std::to_string(rec.status);
    };
    row("first info of a 60 s 1080p H.264 clip, ms", timed("info?path=hd.mp4"));
    row("first poster (facts not needed), ms", timed("poster?path=hd.mp4&time=30"));
    row("first waveform with facts cached, ms", timed("waveform?path=hd.mp4"));
    h.svc->attachAnalysis(newMediaAnalysis("/usr/bin/ffmpeg"));
    row("first waveform on an empty cache (info run too), ms", timed("waveform?path=hd.mp4"));
    auto start = clock::now();
    for (int i = 0; i < 1000; i++) h.call("GET", "/tolvo-media/v1/waveform?path=hd.mp4");
    row("cached waveform, in-memory request, us", fixed(seconds(clock::now() - start) * 1000, 1));
}

}  // namespace

int main() {
    std::printf("| %-62s | %18s |\n|%s|%s|\n", "measure", "value", std::string(64, '-').c_str(),
                std::string(20, '-').c_str());
    servedOverConnections();
    propfindOfAnalysedFolder();
    firstAnalyses();
    return 0;
}
