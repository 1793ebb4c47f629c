// Encoding and decoding cost of the records the server reads and writes most: the media fact
// record, a waveform, the configuration line and a dead-property file.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis.h"
#include "main.h"
#include "platform/json.h"

namespace {

using namespace tolvo;

// The dead-property file's stored form is private to the property store; this is its shape.
struct qualifiedName {
    std::string Space, Local;
    template <class V> void fields(V& v) {
        v("Space", Space);
        v("Local", Local);
    }
};

struct property {
    qualifiedName XMLName;
    std::string Lang;
    std::optional<std::string> InnerXML;
    template <class V> void fields(V& v) {
        v("XMLName", XMLName);
        v("Lang", Lang);
        v("InnerXML", InnerXML);
    }
};

using propertyFile = std::map<std::string, std::vector<property>>;

mediaInfo sampleFacts() {
    mediaInfo m;
    m.Duration = 83.45;
    m.Width = 1080;
    m.Height = 1920;
    m.FrameRate = 29.97;
    m.AudioStreams = 2;
    m.AudioMono = std::vector<bool>{false, true};
    m.Artist = "The <Band> & Friends";
    m.AlbumArtist = "Various";
    return m;
}

waveform sampleWaveform() {
    waveform w;
    w.Rate = 100;
    w.Peaks.emplace();
    for (int i = 0; i < 8000; ++i) w.Peaks->push_back((i * 37) % 101);
    return w;
}

const std::string configLine =
    R"({"Folder":"/Users/editor/Shared Media","Address":"192.168.1.20","Username":"editor",)"
    R"("Password":"correct horse battery staple","Certificate":"/tmp/cert.pem","Key":"/tmp/key.pem",)"
    R"("VolumeID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","Port":8443,"AllowHTTP":false})"
    "\n";

propertyFile sampleProperties() {
    propertyFile file;
    for (int i = 0; i < 200; ++i) {
        std::vector<property> list(3);
        for (int k = 0; k < 3; ++k) {
            list[k].XMLName = {"urn:tolvo:media:v1", "prop" + std::to_string(k)};
            list[k].InnerXML = "PGE+dmFsdWUgb2YgdGhlIHByb3BlcnR5PC9hPg==";
        }
        file["media/clip" + std::to_string(i) + ".mov"] = list;
    }
    return file;
}

template <class T>
void encodeBench(benchmark::State& state, const T& value) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = json::encode(value);
        bytes = out.value.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class T>
void decodeBench(benchmark::State& state, const std::string& text, json::options opt = {}) {
    for (auto _ : state) {
        T value;
        auto err = json::decode(text, value, opt);
        if (err) state.SkipWithError(std::string(err.text()).c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encodeMediaFacts(benchmark::State& state) { encodeBench(state, sampleFacts()); }
void decodeMediaFacts(benchmark::State& state) {
    decodeBench<mediaInfo>(state, json::encode(sampleFacts()).value);
}
void encodeWaveform(benchmark::State& state) { encodeBench(state, sampleWaveform()); }
void decodeWaveform(benchmark::State& state) { decodeBench<waveform>(state, json::encode(sampleWaveform()).value); }
void decodeConfigLine(benchmark::State& state) { decodeBench<config>(state, configLine); }
void encodeConfig(benchmark::State& state) {
    config c;
    json::decode(configLine, c);
    encodeBench(state, c);
}
void encodeProperties(benchmark::State& state) { encodeBench(state, sampleProperties()); }
void decodePropertiesStrict(benchmark::State& state) {
    decodeBench<propertyFile>(state, json::encode(sampleProperties()).value, {.strict = true});
}
void parseProperties(benchmark::State& state) {
    std::string text = json::encode(sampleProperties()).value;
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(encodeMediaFacts);
BENCHMARK(decodeMediaFacts);
BENCHMARK(encodeWaveform);
BENCHMARK(decodeWaveform);
BENCHMARK(encodeConfig);
BENCHMARK(decodeConfigLine);
BENCHMARK(encodeProperties);
BENCHMARK(decodePropertiesStrict);
BENCHMARK(parseProperties);

}  // namespace

BENCHMARK_MAIN();
