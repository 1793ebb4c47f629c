#pragma once
// Streams in the blocking style of the rest of the program.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo {

// ioResult carries the bytes moved and the error that stopped the call; errEOF
// marks the end of a stream, possibly together with n > 0.
struct ioResult {
    std::size_t n = 0;
    error err;
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual ioResult Read(std::span<char> buf) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    virtual ioResult Write(std::span<const char> buf) = 0;
};

// stringReader reads a text it owns.
class stringReader final : public Reader {
public:
    explicit stringReader(std::string s) : data(std::move(s)) {}
    ioResult Read(std::span<char> buf) override;

private:
    std::string data;
    std::size_t pos = 0;
};

// stringWriter appends to a text it owns.
class stringWriter final : public Writer {
public:
    std::string data;
    ioResult Write(std::span<const char> buf) override {
        data.append(buf.data(), buf.size());
        return {buf.size(), {}};
    }
};

// limitedReader fails with errTooLarge once more than maxBytes would be read.
inline const error errTooLarge = newError("request body too large");
class limitedReader final : public Reader {
public:
    limitedReader(Reader& r, std::int64_t maxBytes) : inner(&r), left(maxBytes) {}
    ioResult Read(std::span<char> buf) override;

private:
    Reader* inner;   // borrowed
    std::int64_t left;
};

// copyStream copies until src ends (errEOF is success) or the first error, in chunks
// of bufBytes through src.Read and dst.Write: no zero-copy shortcut. Past its first
// few MiB a copy reads ahead while a helper thread writes, in order, so dst.Write must
// not care which thread calls it; src.Read stays on the calling thread.
struct copyResult {
    std::int64_t n = 0;
    error err;
};
copyResult copyStream(Writer& dst, Reader& src, std::size_t bufBytes = 256 * 1024);

// readAll reads src to its end, failing with errTooLarge past maxBytes.
result<std::string> readAll(Reader& src, std::size_t maxBytes);

inline ioResult writeString(Writer& w, std::string_view s) { return w.Write(std::span<const char>(s.data(), s.size())); }

}  // namespace tolvo

namespace tolvo {

// fdWriter writes to a file descriptor it borrows, retrying short writes.
class fdWriter final : public Writer {
public:
    explicit fdWriter(int fd) : fd(fd) {}
    ioResult Write(std::span<const char> buf) override;

private:
    int fd;
};

}  // namespace tolvo
