#include "platform/io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

namespace tolvo {
namespace {

// patternReader yields size bytes of a position-dependent pattern in uneven reads and
// fails with failErr once failAt bytes have been read.
class patternReader final : public Reader {
public:
    patternReader(std::int64_t size, std::int64_t failAt = -1) : size(size), failAt(failAt) {}
    ioResult Read(std::span<char> buf) override {
        if (failAt >= 0 && pos >= failAt) return {0, failErr};
        if (pos >= size) return {0, errEOF};
        auto n = std::min<std::int64_t>({std::int64_t(buf.size()), size - pos, 1 + (pos * 7919) % 200000});
        if (failAt >= 0) n = std::min(n, failAt - pos);
        for (std::int64_t i = 0; i < n; i++) buf[std::size_t(i)] = char((pos + i) * 31 % 251);
        pos += n;
        return {std::size_t(n), {}};
    }
    std::int64_t pos = 0;
    std::int64_t size;
    std::int64_t failAt;
    inline static const error failErr = newError("read failed");
};

// checkingWriter checks every byte against the pattern, in order, and fails its
// write number failAt (counted from 0) when set; the failing write takes half its bytes.
class checkingWriter final : public Writer {
public:
    explicit checkingWriter(int failAt = -1) : failAt(failAt) {}
    ioResult Write(std::span<const char> buf) override {
        std::lock_guard lock(mu);   // only to be sure: the copy calls one Write at a time
        std::size_t n = writes++ == failAt ? buf.size() / 2 : buf.size();
        for (std::size_t i = 0; i < n; i++)
            if (buf[i] != char((pos + std::int64_t(i)) * 31 % 251)) wrong++;
        pos += std::int64_t(n);
        if (n != buf.size()) return {n, failErr};
        return {n, {}};
    }
    std::mutex mu;
    int writes = 0;
    int failAt;
    std::int64_t pos = 0;
    std::int64_t wrong = 0;
    inline static const error failErr = newError("write failed");
};

TEST(io, concurrencyCopyKeepsOrderAndStopsAtTheFirstError) {
    constexpr std::int64_t mib = 1024 * 1024;
    struct {
        const char* name;
        std::int64_t size, readFailAt;
        int writeFailAt;
    } cases[] = {
        {"short copy", 3 * mib + 17, -1, -1},
        {"long copy", 40 * mib + 5, -1, -1},
        {"read fails early", 40 * mib, 1 * mib, -1},
        {"read fails late", 40 * mib, 30 * mib + 3, -1},
        {"write fails early", 40 * mib, -1, 2},
        {"write fails late", 40 * mib, -1, 100},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        patternReader src(tc.size, tc.readFailAt);
        checkingWriter dst(tc.writeFailAt);
        auto got = copyStream(dst, src, 256 * 1024);
        EXPECT_EQ(dst.wrong, 0);
        EXPECT_EQ(got.n, dst.pos);
        if (tc.readFailAt >= 0) {
            EXPECT_TRUE(got.err.is(patternReader::failErr));
            EXPECT_EQ(got.n, tc.readFailAt);
        } else if (tc.writeFailAt >= 0) {
            EXPECT_TRUE(got.err.is(checkingWriter::failErr));
            EXPECT_EQ(dst.writes, tc.writeFailAt + 1);
            // Reading stops soon after a failed write: a few chunks ahead at most.
            EXPECT_LE(src.pos - dst.pos, 5 * 256 * 1024);
        } else {
            EXPECT_FALSE(got.err);
            EXPECT_EQ(got.n, tc.size);
        }
    }
}

}  // namespace
}  // namespace tolvo
