// Per-request costs of the gate: path mapping, path keys and authentication, each
// of which runs at least once on every request.
#include <benchmark/benchmark.h>

#include "platform/codec.h"
#include "platform/http.h"
#include "service.h"
#include "storage.h"
#include <filesystem>
#include <fstream>

namespace {

using namespace tolvo;

const std::string typical = "/Media/Clips 2026/Interview Caf\xc3\xa9 take 3.mov";

void diskPathTypical(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(diskPath(typical));
}
BENCHMARK(diskPathTypical);

void pathKeyTypical(benchmark::State& state) {
    std::string hosted = typical.substr(1);
    for (auto _ : state) benchmark::DoNotOptimize(pathKey(hosted));
}
BENCHMARK(pathKeyTypical);

void pathKeyDecomposed(benchmark::State& state) {
    std::string hosted = "Media/CAFE\xcc\x81/Interview take 3.MOV";
    for (auto _ : state) benchmark::DoNotOptimize(pathKey(hosted));
}
BENCHMARK(pathKeyDecomposed);

void authenticateSuccess(benchmark::State& state) {
    constexpr std::string_view volume = "6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7";
    std::string dir = (std::filesystem::temp_directory_path() / "tolvo-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return state.SkipWithError("mkdtemp failed");
    std::filesystem::create_directory(dir + "/.tolvo-server");
    std::ofstream(dir + "/.tolvo-server/volume") << volume;
    struct cleanup {
        std::string dir;
        ~cleanup() { std::filesystem::remove_all(dir); }
    } removeDir{dir};
    auto [store, err] = openStorage(dir, volume);
    if (err) {
        state.SkipWithError(std::string(err.text()).c_str());
        return;
    }
    auto svc = newService(*store, "editor", "s3cret");
    auto r = http::makeRequest("GET", "/dav/x");
    r.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
    http::recorder rec;
    for (auto _ : state) benchmark::DoNotOptimize(svc->authenticate(rec, r));
}
BENCHMARK(authenticateSuccess);

}  // namespace

BENCHMARK_MAIN();
