#pragma once
// A private HTTP reader on 127.0.0.1 that serves one open file at one secret path, so a
// child process can read (and seek in) a file it is never allowed to open by name.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/rootfs.h"

namespace tolvo::loopback {

// reader serves the file at address until close (or destruction); close also cuts
// every open connection and waits for their threads.
class reader {
public:
    ~reader();
    std::string address;   // "http://127.0.0.1:<port><token>"
    int port() const;
    void close();

    struct impl;
    explicit reader(std::unique_ptr<impl> p);

private:
    std::unique_ptr<impl> p;
};

// open listens on 127.0.0.1 with a port chosen by the system and serves only GET and
// HEAD of token (a path beginning with "/"), everything else 404 "404 page not found".
// The content is size bytes of f read by positioned reads from offset 0 (the file's own
// position is never used), named name and dated mtimeNanos; ranges and conditional
// requests are answered by the static-content responder. f is borrowed and must
// outlive the reader. Header reads and idle connections are limited to 3 seconds and
// headers to 4096 bytes.
result<std::unique_ptr<reader>> open(rootfs::file& f, std::int64_t size, std::int64_t mtimeNanos, std::string name,
                                     std::string token);

}  // namespace tolvo::loopback
