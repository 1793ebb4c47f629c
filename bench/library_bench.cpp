// Costs of the shared library as it grows: every change copies the map it alters,
// encodes the whole library and syncs "library.json"; a trash request also parses the
// items of every shared rundown. The argument is the number of rundowns, each with
// twelve items that name media paths.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "library.h"
#include "platform/codec.h"
#include "platform/http.h"
#include "service.h"
#include "storage.h"

namespace {

using namespace tolvo;

constexpr std::string_view volume = "6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7";

std::string itemsOf(std::int64_t n) {
    std::string items = "[";
    for (int i = 0; i < 12; i++) {
        if (i) items += ',';
        items += "{\"title\":\"Story " + std::to_string(i) + "\",\"clip\":{\"path\":\"media/show" + std::to_string(n) +
                 "/clip" + std::to_string(i) + ".mov\",\"in\":1.5,\"out\":12.25},\"notes\":[\"a\",\"b\"]}";
    }
    return items + "]";
}

// hosted is a temporary hosted folder holding a library of n rundowns, opened with
// its storage and service.
struct hosted {
    std::string dir;
    std::unique_ptr<storage> store;
    std::unique_ptr<service> svc;
    std::string firstID;
    error err;

    explicit hosted(std::int64_t n) {
        dir = (std::filesystem::temp_directory_path() / "tolvo-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) {
            err = newError("mkdtemp failed");
            return;
        }
        std::filesystem::create_directories(dir + "/.tolvo-server");
        std::filesystem::create_directories(dir + "/media");
        std::ofstream(dir + "/.tolvo-server/volume") << volume;
        std::ofstream(dir + "/media/loose.mov") << "loose";
        rundownMap rundowns;
        for (std::int64_t i = 0; i < n; i++) {
            auto id = newLibraryID();
            if (i == 0) firstID = id;
            rundowns[id] = sharedRundown{id, "rundown", "Show " + std::to_string(i), {itemsOf(i)}, {}, {}, {}, 1,
                                         libraryTime(), "bench", false};
        }
        std::ofstream(dir + "/.tolvo-server/library.json")
            << json::encode(libraryFile{collectionMap{}, std::move(rundowns), trashMap{}}).value;
        auto opened = openStorage(dir, volume);
        if (opened.err) {
            err = opened.err;
            return;
        }
        store = std::move(opened.value);
        svc = newService(*store, "editor", "s3cret");
    }
    ~hosted() {
        svc.reset();
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    int call(const std::string& method, const std::string& what, std::string body) {
        auto r = http::makeRequest(method, "/tolvo-media/v1/library/" + what, std::move(body));
        r.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
        http::recorder rec;
        svc->ServeHTTP(rec, r);
        return rec.status;
    }
};

void rundownUpdate(benchmark::State& state) {
    hosted h(state.range(0));
    if (h.err) return state.SkipWithError(std::string(h.err.text()).c_str());
    std::int64_t revision = 1;
    for (auto _ : state) {
        auto status = h.call("PATCH", "rundowns",
                             "{\"id\":\"" + h.firstID + "\",\"expectedRevision\":" + std::to_string(revision++) +
                                 ",\"name\":\"Show 0\",\"items\":" + itemsOf(0) + "}");
        if (status != 200) return state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["libraryBytes"] = double(std::filesystem::file_size(h.dir + "/.tolvo-server/library.json"));
}
BENCHMARK(rundownUpdate)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void collectionCreate(benchmark::State& state) {
    hosted h(state.range(0));
    if (h.err) return state.SkipWithError(std::string(h.err.text()).c_str());
    for (auto _ : state)
        if (h.call("POST", "collections", "{\"name\":\"Picks\",\"kind\":\"smart\",\"tags\":[\"rain\"]}") != 200)
            return state.SkipWithError("create failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(collectionCreate)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// One trash request (which scans every rundown) and the restore that undoes it.
void trashAndRestore(benchmark::State& state) {
    hosted h(state.range(0));
    if (h.err) return state.SkipWithError(std::string(h.err.text()).c_str());
    for (auto _ : state) {
        if (h.call("POST", "trash", "{\"path\":\"media/loose.mov\"}") != 200) return state.SkipWithError("trash failed");
        std::string id;
        {
            std::lock_guard lock(h.store->library->mu);
            id = h.store->library->trash->begin()->first;
        }
        if (h.call("PUT", "trash", "{\"id\":\"" + id + "\"}") != 200) return state.SkipWithError("restore failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(trashAndRestore)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Encoding the whole library, the part of every change that grows with it.
void libraryEncode(benchmark::State& state) {
    rundownMap rundowns;
    for (std::int64_t i = 0; i < state.range(0); i++) {
        auto id = newLibraryID();
        rundowns[id] = sharedRundown{id, "rundown", "Show", {itemsOf(i)}, {}, {}, {}, 1, libraryTime(), "", false};
    }
    libraryFile file{collectionMap{}, std::move(rundowns), trashMap{}};
    std::size_t bytes = 0;
    for (auto _ : state) bytes = json::encode(file).value.size();
    state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}
BENCHMARK(libraryEncode)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// The reference test alone: the part of a trash request that grows with the rundowns.
void referenceScan(benchmark::State& state) {
    std::vector<json::raw> all;
    for (std::int64_t i = 0; i < state.range(0); i++) all.push_back({itemsOf(i)});
    for (auto _ : state) {
        bool found = false;
        for (const auto& items : all) found = found || rundownContainsPath(items, "media/loose.mov");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(referenceScan)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
