// Encoding and decoding cost of the records the server reads and writes most: the media fact
// record, a waveform, the configuration line and a dead-property file.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace {

using namespace tolvo;

struct mediaFacts {
    double Duration = 0;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    double FrameRate = 0;
    bool FrameRateEstimated = false;
    std::int64_t AudioStreams = 0;
    std::optional<std::vector<bool>> AudioMono;
    std::string Artist;
    std::string AlbumArtist;
    std::vector<double> Chapters;
    template <class V> void fields(V& v) {
        v("duration", Duration);
        v("width", Width);
        v("height", Height);
        v("frameRate", FrameRate);
        v("frameRateEstimated", FrameRateEstimated);
        v("audioStreams", AudioStreams);
        v("audioMono", AudioMono);
        v("artist", Artist);
        v("albumArtist", AlbumArtist);
        v("chapters", Chapters);
    }
};

struct waveform {
    double Rate = 0;
    std::int64_t Start = 0;
    std::vector<std::int64_t> Peaks;
    template <class V> void fields(V& v) {
        v("rate", Rate);
        v("start", Start);
        v("peaks", Peaks);
    }
};

struct config {
    std::string Folder, Address, Username, Password, Certificate, Key, VolumeID;
    std::int64_t Port = 0;
    bool AllowHTTP = false;
    template <class V> void fields(V& v) {
        v("Folder", Folder);
        v("Address", Address);
        v("Username", Username);
        v("Password", Password);
        v("Certificate", Certificate);
        v("Key", Key);
        v("VolumeID", VolumeID);
        v("Port", Port);
        v("AllowHTTP", AllowHTTP);
    }
};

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

mediaFacts sampleFacts() {
    mediaFacts m;
    m.Duration = 83.45;
    m.Width = 1080;
    m.Height = 1920;
    m.FrameRate = 29.97;
    m.AudioStreams = 2;
    m.AudioMono = std::vector<bool>{false, true};
    m.Artist = "The <Band> & Friends";
    m.AlbumArtist = "Various";
    m.Chapters = {0, 12.5, 30.04, 61.2, 75};
    return m;
}

waveform sampleWaveform() {
    waveform w;
    w.Rate = 100;
    for (int i = 0; i < 8000; ++i) w.Peaks.push_back((i * 37) % 101);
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
    decodeBench<mediaFacts>(state, json::encode(sampleFacts()).value);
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
