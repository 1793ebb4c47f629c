#include "platform/unicode.h"

#include <string>

#include <benchmark/benchmark.h>

namespace {

using tolvo::unicode::nfc;
using tolvo::unicode::toLower;

// A typical hosted path in its three spellings: plain ASCII, precomposed é, decomposed é.
const std::string asciiPath = "Media/Clips 2026/Interview Cafe take 3.mov";
const std::string composedPath = "Media/Clips 2026/Interview Caf\u00E9 take 3.mov";
const std::string decomposedPath = "Media/Clips 2026/Interview Cafe\u0301 take 3.mov";

template <class fn>
void run(benchmark::State& state, fn f, const std::string& path) {
    for (auto _ : state) benchmark::DoNotOptimize(f(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.size()));
}

void nfcASCII(benchmark::State& state) { run(state, nfc, asciiPath); }
void nfcComposed(benchmark::State& state) { run(state, nfc, composedPath); }
void nfcDecomposed(benchmark::State& state) { run(state, nfc, decomposedPath); }
void toLowerASCII(benchmark::State& state) { run(state, toLower, asciiPath); }
void toLowerComposed(benchmark::State& state) { run(state, toLower, composedPath); }
void toLowerDecomposed(benchmark::State& state) { run(state, toLower, decomposedPath); }
void pathKeyDecomposed(benchmark::State& state) {
    run(state, [](const std::string& s) { return nfc(toLower(s)); }, decomposedPath);
}

}  // namespace

BENCHMARK(nfcASCII);
BENCHMARK(nfcComposed);
BENCHMARK(nfcDecomposed);
BENCHMARK(toLowerASCII);
BENCHMARK(toLowerComposed);
BENCHMARK(toLowerDecomposed);
BENCHMARK(pathKeyDecomposed);

BENCHMARK_MAIN();
