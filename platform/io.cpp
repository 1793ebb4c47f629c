#include "platform/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvo {

ioResult stringReader::Read(std::span<char> buf) {
    if (pos >= data.size()) return {0, errEOF};
    auto n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return {n, {}};
}

ioResult limitedReader::Read(std::span<char> buf) {
    if (left < 0) return {0, errTooLarge};
    // Ask for one byte past the limit so an exact-size body still ends cleanly.
    auto want = std::min<std::int64_t>(std::int64_t(buf.size()), left + 1);
    auto r = inner->Read(buf.first(std::size_t(want)));
    left -= std::int64_t(r.n);
    if (left < 0) return {r.n - std::size_t(-left), errTooLarge};
    return r;
}

namespace {

constexpr std::int64_t overlapAfterBytes = 4 * 1024 * 1024;   // a copy this long overlaps its two sides
constexpr std::size_t overlapDepth = 3;                        // chunks read ahead of the writes

// overlapped holds the chunks between the reading thread and the writing helper.
struct overlapped {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<char[]> bufs[overlapDepth];
    std::size_t len[overlapDepth] = {};   // guarded by mu
    std::uint64_t produced = 0;           // guarded by mu; chunks read
    std::uint64_t consumed = 0;           // guarded by mu; chunks written
    bool ended = false;                   // guarded by mu; the reader stops producing
    bool failed = false;                  // guarded by mu; the writer stopped
    error writeErr;                       // guarded by mu
    std::int64_t written = 0;             // guarded by mu

    void writeLoop(Writer& dst) {
        for (;;) {
            std::size_t k, n;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return produced > consumed || ended; });
                if (produced == consumed) return;
                k = consumed % overlapDepth;
                n = len[k];
            }
            auto w = dst.Write(std::span<const char>(bufs[k].get(), n));
            std::lock_guard lock(mu);
            written += std::int64_t(w.n);
            if (w.err || w.n != n) {
                writeErr = w.err ? w.err : newError("short write");
                failed = true;
                cv.notify_all();
                return;
            }
            consumed++;
            cv.notify_all();
        }
    }
};

// copyOverlapped goes on with a long copy in two stages: this thread reads while a
// helper writes the chunks read before, so the copy runs at the pace of the slower
// side instead of both added up. Chunks are written in order, each through dst.Write,
// and the first error of either side ends the copy. false: no helper could start.
bool copyOverlapped(Writer& dst, Reader& src, std::size_t bufBytes, copyResult& out) {
    overlapped o;
    for (auto& b : o.bufs) b = std::make_unique_for_overwrite<char[]>(bufBytes);
    std::thread writer;
    try {
        writer = std::thread([&] { o.writeLoop(dst); });
    } catch (...) {
        return false;
    }
    error readErr;
    for (;;) {
        std::size_t k;
        {
            std::unique_lock lock(o.mu);
            o.cv.wait(lock, [&] { return o.produced - o.consumed < overlapDepth || o.failed; });
            if (o.failed) break;
            k = o.produced % overlapDepth;
        }
        auto r = src.Read(std::span<char>(o.bufs[k].get(), bufBytes));
        std::lock_guard lock(o.mu);
        if (r.n > 0) {
            o.len[k] = r.n;
            o.produced++;
        }
        if (r.err) {
            if (!r.err.is(errEOF)) readErr = r.err;
            o.ended = true;
        }
        o.cv.notify_all();
        if (o.ended) break;
    }
    {
        std::lock_guard lock(o.mu);
        o.ended = true;
        o.cv.notify_all();
    }
    writer.join();
    out.n += o.written;
    out.err = o.writeErr ? o.writeErr : readErr;
    return true;
}

}  // namespace

copyResult copyStream(Writer& dst, Reader& src, std::size_t bufBytes) {
    auto buf = std::make_unique<char[]>(bufBytes);
    copyResult out;
    for (;;) {
        if (out.n >= overlapAfterBytes) {
            buf.reset();
            if (copyOverlapped(dst, src, bufBytes, out)) return out;
            buf = std::make_unique<char[]>(bufBytes);
        }
        auto r = src.Read(std::span<char>(buf.get(), bufBytes));
        if (r.n > 0) {
            auto w = dst.Write(std::span<const char>(buf.get(), r.n));
            out.n += std::int64_t(w.n);
            if (w.err) return {out.n, w.err};
            if (w.n != r.n) return {out.n, newError("short write")};
        }
        if (r.err.is(errEOF)) return out;
        if (r.err) return {out.n, r.err};
    }
}

result<std::string> readAll(Reader& src, std::size_t maxBytes) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto r = src.Read(std::span<char>(buf, sizeof buf));
        out.append(buf, r.n);
        if (out.size() > maxBytes) return {{}, errTooLarge};
        if (r.err.is(errEOF)) return {std::move(out), {}};
        if (r.err) return {{}, r.err};
    }
}

ioResult fdWriter::Write(std::span<const char> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = ::write(fd, buf.data() + done, buf.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {done, sysError("write", "", errno)};
        }
        done += std::size_t(n);
    }
    return {done, {}};
}

}  // namespace tolvo
