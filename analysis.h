#pragma once
// The media analysis engine: confined runs of the external analyzer, the media facts,
// posters and waveforms built from its output, and their result cache.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/loopback.h"
#include "platform/rootfs.h"

namespace tolvo {

class storage;

inline const error errAnalyzerUnavailable = newError("the bundled media analyzer is not available");
inline const error errMediaChanged = newError("the media changed during analysis; retry with the current file");
inline const error errOutputLimit = newError("media analyzer output exceeded its limit");

constexpr int analysisSlots = 2;
constexpr auto analysisTimeout = std::chrono::seconds(48);
constexpr std::int64_t maxCacheBytes = 67108864;
constexpr std::size_t maxCacheEntries = 2048;
constexpr std::int64_t maxInfoLogBytes = 262144;
constexpr std::int64_t maxPosterBytes = 524288;
constexpr double maxPosterSeconds = 86400;
constexpr std::size_t maxPeaks = 8192;
constexpr int waveformSampleRate = 4000;

// mediaInfo is the media fact record; every member is always written.
struct mediaInfo {
    double Duration = 0;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    double FrameRate = 0;
    bool FrameRateEstimated = false;
    std::int64_t AudioStreams = 0;
    std::optional<std::vector<bool>> AudioMono;   // null without audio streams
    std::string Artist;
    std::string AlbumArtist;
    template <class V>
    void fields(V& v) {
        v("duration", Duration);
        v("width", Width);
        v("height", Height);
        v("frameRate", FrameRate);
        v("frameRateEstimated", FrameRateEstimated);
        v("audioStreams", AudioStreams);
        v("audioMono", AudioMono);
        v("artist", Artist);
        v("albumArtist", AlbumArtist);
    }
};

// waveform is the reply of the waveform route: peaks per second, always start 0, one
// peak 0..100 per bucket (null when the analyzer delivered no sample).
struct waveform {
    double Rate = 0;
    std::int64_t Start = 0;
    std::optional<std::vector<std::int64_t>> Peaks;
    template <class V>
    void fields(V& v) {
        v("rate", Rate);
        v("start", Start);
        v("peaks", Peaks);
    }
};

// limitedOutput keeps at most limit bytes: a write that does not fit whole is refused
// whole with errOutputLimit.
class limitedOutput final : public Writer {
public:
    explicit limitedOutput(std::int64_t limit) : limit(limit) {}
    std::string data;
    std::int64_t limit;
    ioResult Write(std::span<const char> buf) override;
};

// peakOutput reduces raw signed 16-bit little-endian samples to one peak per bucket of
// samples, keeping at most maxPeaks; an odd byte waits for its partner across writes.
class peakOutput final : public Writer {
public:
    explicit peakOutput(std::int64_t bucket) : bucket(bucket) {}
    std::int64_t bucket;
    std::int64_t count = 0;
    std::int64_t peak = 0;
    unsigned char low = 0;
    bool carried = false;
    std::vector<std::int64_t> peaks;
    ioResult Write(std::span<const char> buf) override;   // takes everything, never fails
    // flush closes the current bucket: a percentage of full scale, rounded half up.
    void flush();
};

// mediaCacheEntry is one cached result and the file status it was computed from.
struct mediaCacheEntry {
    std::string key;
    rootfs::fileInfo stat;
    std::shared_ptr<const std::string> data;
};

// mediaAnalysis runs the analyzer at ffmpeg; one per process, owned by the service.
// mu guards only the cache and is never held across input, output or another lock.
class mediaAnalysis {
public:
    std::string ffmpeg;   // absolute path beside the server's executable; looked at only when run
    std::counting_semaphore<analysisSlots> slots{analysisSlots};
    std::mutex mu;
    std::unordered_map<std::string, std::list<mediaCacheEntry>::iterator> cache;   // guarded by mu
    std::list<mediaCacheEntry> order;                                             // guarded by mu; front is newest
    std::int64_t bytes = 0;                                                       // guarded by mu
    clock::duration timeout = analysisTimeout;   // of one whole analysis; tests shorten it
    std::atomic<std::int64_t> started{0};        // analyzer processes started

    // analyze returns the bytes of op ("info", "poster" or "waveform") for the hosted
    // path name, from the cache when the file is unchanged. Errors: those of check and
    // of opening the file as they are (not-exist and permission kinds for a missing or
    // forbidden file), errMediaChanged, errAnalyzerUnavailable, and new errors with the
    // client-facing text ("media analysis timed out", ...). The bytes are shared with
    // the cache and read-only.
    result<std::shared_ptr<const std::string>> analyze(const context& ctx, const storage& s, std::string_view name,
                                                       std::string_view op, double time);
    // run starts the analyzer once and waits for it: input at address, "-ss" when time
    // is above 0, output into out and standard error into log (null: discarded). It
    // returns the context's error when ctx ended, the exit failure, or
    // errAnalyzerUnavailable when it could not be started or a stream was cut short.
    error run(const context& ctx, std::string_view address, bool quiet, double time, Writer* out, Writer* log,
              const std::vector<std::string>& args);

    // lookup returns the result under key when current is the same media as the one it
    // was computed from; a stale entry is dropped.
    std::shared_ptr<const std::string> lookup(const std::string& key, const rootfs::fileInfo& current);
    // remember files data under key, replacing an older entry, then evicts the least
    // recently used entries past maxCacheBytes or maxCacheEntries.
    void remember(const std::string& key, const rootfs::fileInfo& stat, std::shared_ptr<const std::string> data);
    // cachedInfo returns the cached media facts of an unchanged file, never starting
    // an analysis; empty when nothing is cached.
    std::optional<std::string> cachedInfo(std::string_view hostedPath, const rootfs::fileInfo& info);

private:
    void evict(std::list<mediaCacheEntry>::iterator it);   // the caller holds mu
};

// newMediaAnalysis makes the engine for the analyzer at path.
std::unique_ptr<mediaAnalysis> newMediaAnalysis(std::string path);

// analyzerArgs is the command line after the executable's name: the fixed confinement
// options, "-loglevel error" when quiet, "-ss" when time is above 0, the input, then
// extra.
std::vector<std::string> analyzerArgs(std::string_view address, bool quiet, double time,
                                      const std::vector<std::string>& extra);

// analyzerEnv drops every entry whose name ends in "_proxy" or equals "FFREPORT",
// ignoring letter case, and keeps the rest in order.
std::vector<std::string> analyzerEnv(const std::vector<std::string>& env);

// mediaRunError is errAnalyzerUnavailable or "media analysis timed out" when err is
// (or wraps) one of those, else a new error with message alone.
error mediaRunError(std::string message, const error& err);

// openAnalysisReader serves f, whose status is info, at a fresh secret URL on
// 127.0.0.1 (loopback::open); the reader must be closed before f.
result<std::unique_ptr<loopback::reader>> openAnalysisReader(rootfs::file& f, const rootfs::fileInfo& info);

// parseMediaInfo reads the facts from the analyzer's log of an info run.
mediaInfo parseMediaInfo(std::string_view log);

// waveformBucket is the samples per peak for a duration: at least 40, and enough that
// the duration fills about 8191 buckets.
std::int64_t waveformBucket(double durationSeconds);

// fixedSeconds writes seconds with exactly three decimals, rounded ("12.500").
std::string fixedSeconds(double seconds);

// analysisKey is name, NUL, op, NUL and the time with three decimals.
std::string analysisKey(std::string_view name, std::string_view op, double time);

// sameMedia is true when both statuses carry a file's identity and agree on device,
// inode, size and modification time to the nanosecond.
bool sameMedia(const rootfs::fileInfo& a, const rootfs::fileInfo& b);

}  // namespace tolvo
