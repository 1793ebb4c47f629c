#include "analysis.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "storage.h"

namespace tolvo {

std::unique_ptr<mediaAnalysis> newMediaAnalysis(std::string path) {
    auto m = std::make_unique<mediaAnalysis>();
    m->ffmpeg = std::move(path);
    return m;
}

std::string fixedSeconds(double seconds) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "0.000";
    return std::string(buf, end);
}

std::vector<std::string> analyzerArgs(std::string_view address, bool quiet, double time,
                                      const std::vector<std::string>& extra) {
    std::vector<std::string> a{
        "-hide_banner", "-nostdin", "-max_alloc", "67108864", "-threads", "1", "-filter_threads", "1",
        "-protocol_whitelist", "http,tcp", "-format_whitelist",
        "mov,matroska,webm,mxf,avi,mpeg,mpegts,flv,ogg,wav,mp3,flac,aiff,aac,asf,ac3,jpeg_pipe,png_pipe,webp_pipe,"
        "tiff_pipe,bmp_pipe,gif",
        "-probesize", "5000000", "-analyzeduration", "5000000"};
    if (quiet) a.insert(a.end(), {"-loglevel", "error"});
    if (time > 0) a.insert(a.end(), {"-ss", fixedSeconds(time)});
    a.insert(a.end(), {"-i", std::string(address)});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::vector<std::string> analyzerEnv(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (const auto& e : env) {
        std::string name = e.substr(0, e.find('='));
        std::transform(name.begin(), name.end(), name.begin(), text::lowerASCII);
        // Proxies would send the loopback reads elsewhere; a report file would be
        // written wherever the variable says.
        if (name.ends_with("_proxy") || name == "ffreport") continue;
        out.push_back(e);
    }
    return out;
}

error mediaRunError(std::string message, const error& err) {
    if (err.is(errAnalyzerUnavailable)) return errAnalyzerUnavailable;
    if (err.is(errDeadlineExceeded)) return newError("media analysis timed out");
    return newError(std::move(message));
}

ioResult limitedOutput::Write(std::span<const char> buf) {
    if (std::int64_t(buf.size()) > limit - std::int64_t(data.size())) return {0, errOutputLimit};
    data.append(buf.data(), buf.size());
    return {buf.size(), {}};
}

ioResult peakOutput::Write(std::span<const char> buf) {
    for (char c : buf) {
        auto b = static_cast<unsigned char>(c);
        if (!carried) {
            low = b;
            carried = true;
            continue;
        }
        carried = false;
        std::int64_t sample = std::int16_t(std::uint16_t(low | (b << 8)));
        peak = std::max({peak, sample, -sample});
        if (++count == bucket) flush();
    }
    return {buf.size(), {}};
}

void peakOutput::flush() {
    if (count != 0 && peaks.size() < maxPeaks) peaks.push_back((peak * 100 + 16384) / 32768);
    count = 0;
    peak = 0;
}

std::int64_t waveformBucket(double durationSeconds) {
    double b = std::max(40.0, std::ceil(durationSeconds * 4000 / 8191));
    // Far beyond any real media, but the conversion must stay defined.
    if (!(b < 9e18)) return std::int64_t(9e18);
    return std::int64_t(b);
}

namespace {

// number reads a decimal the way the facts need it: unreadable is 0, too large is
// infinite, too small 0.
double number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = text::fromChars(s.data(), s.data() + s.size(), v);
    if (end != s.data() + s.size()) return 0;
    if (ec != std::errc() && ec != std::errc::result_out_of_range) return 0;
    return v;
}

const RE2& durationPattern() {
    static const RE2 re(R"(Duration:\s*(\d+):(\d+):(\d+(?:\.\d+)?))", RE2::Quiet);
    return re;
}

const RE2& sizePattern() {
    static const RE2 re(R"(\b([1-9]\d{1,4})x([1-9]\d{1,4})\b)", RE2::Quiet);
    return re;
}

const RE2& frameRatePattern() {
    static const RE2 re(R"(\b(\d+(?:\.\d+)?) fps\b)", RE2::Quiet);
    return re;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

void readStream(mediaInfo& info, std::vector<bool>& mono, std::string_view line) {
    if (line.find(": Audio:") != std::string_view::npos) {
        info.AudioStreams++;
        mono.push_back(line.find(", mono,") != std::string_view::npos);
        return;
    }
    if (info.Width != 0 || line.find(": Video:") == std::string_view::npos ||
        line.find("(attached pic)") != std::string_view::npos)
        return;
    std::string w, h, fps;
    if (RE2::PartialMatch(piece(line), sizePattern(), &w, &h)) {
        info.Width = std::int64_t(number(w));
        info.Height = std::int64_t(number(h));
    }
    if (RE2::PartialMatch(piece(line), frameRatePattern(), &fps)) info.FrameRate = number(fps);
}

void readMetadata(mediaInfo& info, std::string_view line, std::size_t colon) {
    auto key = std::string(unicode::trimSpace(unicode::toLower(line.substr(0, colon))));
    auto value = unicode::trimSpace(line.substr(colon + 1));
    if (key == "artist") {
        info.Artist = std::string(value);
    } else if (key == "album_artist") {
        info.AlbumArtist = std::string(value);
    } else if (key == "displaymatrix" && value.starts_with("rotation of ")) {
        value.remove_prefix(12);
        if (value.ends_with(" degrees")) value.remove_suffix(8);
        if (std::fmod(std::fabs(number(value)), 180) == 90) std::swap(info.Width, info.Height);
    }
}

}  // namespace

mediaInfo parseMediaInfo(std::string_view log) {
    mediaInfo info;
    // What follows describes the null output, not the media.
    if (auto cut = log.find("\nOutput #"); cut != std::string_view::npos) log = log.substr(0, cut);
    std::string h, m, s;
    if (RE2::PartialMatch(piece(log), durationPattern(), &h, &m, &s))
        info.Duration = number(h) * 3600 + number(m) * 60 + number(s);
    std::vector<bool> mono;
    for (std::size_t pos = 0; pos <= log.size();) {
        auto nl = log.find('\n', pos);
        auto line = unicode::trimSpace(log.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? log.size() + 1 : nl + 1;
        if (line.starts_with("Stream #")) readStream(info, mono, line);
        else if (auto colon = line.find(':'); colon != std::string_view::npos) readMetadata(info, line, colon);
    }
    if (info.AudioStreams > 0) info.AudioMono = std::move(mono);
    return info;
}

std::string analysisKey(std::string_view name, std::string_view op, double time) {
    std::string key(name);
    key += '\0';
    key += op;
    key += '\0';
    key += fixedSeconds(time);
    return key;
}

bool sameMedia(const rootfs::fileInfo& a, const rootfs::fileInfo& b) {
    // A status without a device and inode did not come from the file system.
    if ((a.dev == 0 && a.ino == 0) || (b.dev == 0 && b.ino == 0)) return false;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNanos == b.mtimeNanos;
}

std::shared_ptr<const std::string> mediaAnalysis::lookup(const std::string& key, const rootfs::fileInfo& current) {
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    if (!sameMedia(it->second->stat, current)) {
        evict(it->second);
        return nullptr;
    }
    order.splice(order.begin(), order, it->second);
    return it->second->data;
}

void mediaAnalysis::remember(const std::string& key, const rootfs::fileInfo& stat,
                             std::shared_ptr<const std::string> data) {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) evict(it->second);
    bytes += std::int64_t(data->size());
    order.push_front(mediaCacheEntry{key, stat, std::move(data)});
    cache.emplace(key, order.begin());
    while (!order.empty() && (bytes > maxCacheBytes || cache.size() > maxCacheEntries)) evict(std::prev(order.end()));
}

void mediaAnalysis::evict(std::list<mediaCacheEntry>::iterator it) {
    cache.erase(it->key);
    bytes -= std::int64_t(it->data->size());
    order.erase(it);
}

std::optional<std::string> mediaAnalysis::cachedInfo(std::string_view hostedPath, const rootfs::fileInfo& info) {
    auto hit = lookup(analysisKey(hostedPath, "info", 0), info);
    if (!hit) return std::nullopt;
    return *hit;
}

error mediaAnalysis::run(const context& ctx, std::string_view address, bool quiet, double time, Writer* out,
                         Writer* log, const std::vector<std::string>& args) {
    proc::command c{ffmpeg, analyzerArgs(address, quiet, time, args), analyzerEnv(proc::environment())};
    auto o = proc::run(ctx, c, out, log);
    if (o.started) started.fetch_add(1);
    if (o.succeeded()) return {};
    if (auto err = ctx.err()) return err;
    if (o.started && o.signal != 0) return newError("analyzer was killed by signal " + std::to_string(o.signal));
    if (o.started && o.exitStatus != 0) return newError("analyzer exited with status " + std::to_string(o.exitStatus));
    return errAnalyzerUnavailable;
}

result<std::unique_ptr<loopback::reader>> openAnalysisReader(rootfs::file& f, const rootfs::fileInfo& info) {
    auto stage = stageName();
    auto token = stage.substr(stage.rfind('/'));
    return loopback::open(f, info.size, info.mtimeNanos, info.name, std::move(token));
}

namespace {

using bytesResult = result<std::shared_ptr<const std::string>>;

// slot holds an analysis slot. The semaphore cannot wake on a cancellation, so the
// wait is cut into short slices that look at the context in between.
class slot {
public:
    slot(std::counting_semaphore<analysisSlots>& s, const context& ctx) : sem(&s) {
        while (!ctx.done()) {
            auto left = ctx.deadline() - clock::now();
            if (sem->try_acquire_for(std::min<clock::duration>(left, std::chrono::milliseconds(50)))) {
                held = true;
                return;
            }
        }
    }
    ~slot() {
        if (held) sem->release();
    }
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    bool held = false;

private:
    std::counting_semaphore<analysisSlots>* sem;
};

bool unchanged(const storage& s, std::string_view name, const rootfs::fileInfo& before) {
    auto [now, err] = s.check(name);
    return !err && sameMedia(before, now);
}

std::shared_ptr<const std::string> shared(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

const std::vector<std::string> infoArgs{"-t", "0", "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "null", "-"};
const std::vector<std::string> posterArgs{"-map", "0:v:0", "-an", "-frames:v", "1", "-vf",
                                          "scale=640:640:force_original_aspect_ratio=decrease", "-c:v", "mjpeg",
                                          "-threads", "1", "-f", "image2pipe", "-"};
const std::vector<std::string> waveformArgs{"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "4000", "-f", "s16le", "-"};

}  // namespace

result<std::shared_ptr<const std::string>> mediaAnalysis::analyze(const context& ctx, const storage& s,
                                                                  std::string_view name, std::string_view op,
                                                                  double time) {
    if (op != "info" && op != "poster" && op != "waveform") return {nullptr, errInvalid};
    auto [st, err] = s.check(name);
    if (err) return {nullptr, err};
    auto key = analysisKey(name, op, time);
    if (auto hit = lookup(key, st)) return {hit, {}};

    auto analysis = withTimeout(ctx, timeout);
    struct endContext {
        canceler cancel;
        ~endContext() { cancel(); }
    } ender{analysis.cancel};
    const auto& actx = analysis.ctx;
    slot held(slots, actx);
    if (!held.held) return {nullptr, newError("media analysis timed out")};
    if (auto hit = lookup(key, st)) return {hit, {}};

    // O_NONBLOCK keeps a named pipe swapped in after the check from blocking the open;
    // it changes nothing for a regular file.
    auto [f, oerr] = s.root->openFile(name, O_RDONLY | O_NONBLOCK, 0);
    if (oerr) return {nullptr, oerr};
    auto [fst, ferr] = f->stat();
    if (ferr || !fst.isRegular() || !sameMedia(st, fst)) return {nullptr, errMediaChanged};
    // Declared after the file, so it is closed first.
    auto [reader, rerr] = openAnalysisReader(*f, fst);
    if (rerr) return {nullptr, newError("could not open a seekable media reader")};

    auto infoKey = analysisKey(name, "info", 0);
    auto facts = lookup(infoKey, st);
    if (!facts && op != "poster") {
        limitedOutput logSink(maxInfoLogBytes);
        if (auto rerr2 = run(actx, reader->address, false, 0, nullptr, &logSink, infoArgs))
            return {nullptr, mediaRunError("could not inspect this media format", rerr2)};
        auto [encoded, eerr] = json::encode(parseMediaInfo(logSink.data));
        if (eerr) return {nullptr, newError("could not encode media duration")};
        if (!unchanged(s, name, st)) return {nullptr, errMediaChanged};
        facts = shared(std::move(encoded));
        remember(infoKey, st, facts);
    }

    std::shared_ptr<const std::string> out;
    if (op == "info") {
        out = facts;
    } else if (op == "poster") {
        limitedOutput image(maxPosterBytes);
        auto perr = run(actx, reader->address, true, time, &image, nullptr, posterArgs);
        const auto& d = image.data;
        if (perr || d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF || static_cast<unsigned char>(d[1]) != 0xD8)
            return {nullptr, mediaRunError("could not create a thumbnail for this media", perr)};
        out = shared(std::move(image.data));
    } else {
        mediaInfo info;
        if (json::decode(*facts, info) || info.AudioStreams < 1 || !(info.Duration > 0))
            return {nullptr, newError("no playable audio stream was found")};
        auto bucket = waveformBucket(info.Duration);
        peakOutput peaks(bucket);
        if (auto werr = run(actx, reader->address, true, 0, &peaks, nullptr, waveformArgs))
            return {nullptr, mediaRunError("could not analyze the audio waveform", werr)};
        peaks.flush();
        waveform wf{double(waveformSampleRate) / double(bucket), 0, std::nullopt};
        if (!peaks.peaks.empty()) wf.Peaks = std::move(peaks.peaks);
        auto [encoded, eerr] = json::encode(wf);
        if (eerr) return {nullptr, newError("could not encode the audio waveform")};
        out = shared(std::move(encoded));
    }
    if (!unchanged(s, name, st)) return {nullptr, errMediaChanged};
    remember(key, st, out);
    return {out, {}};
}

}  // namespace tolvo
