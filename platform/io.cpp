#include "platform/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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

copyResult copyStream(Writer& dst, Reader& src, std::size_t bufBytes) {
    auto buf = std::make_unique<char[]>(bufBytes);
    copyResult out;
    for (;;) {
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
