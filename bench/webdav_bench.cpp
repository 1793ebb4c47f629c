// A small WebDAV load client for the benchmark scripts bench/webdav, bench/propfind and bench/compare.
// It speaks plain HTTP/1.1 with keep-alive over raw sockets to 127.0.0.1 only, so the
// client costs little beside the server. Each command prints one line of figures:
//   mkfiles DIR COUNT BYTES                  create fNNNNNN.txt files
//   mkprops FILE PREFIX COUNT                write a properties.json with one dead property per file
//   flushfiles DIR COUNT CLIENTS BYTES       the disk's own rate for small flushed files:
//                                            write, fsync, close and rename each; prints "files_per_s"
//   durablefiles DIR STAGEDIR COUNT CLIENTS BYTES   the same as a durable commit: written in STAGEDIR,
//                                            fsync, rename into DIR, fsync of DIR and of STAGEDIR, each
//                                            file on its own (no flush shared); prints "files_per_s failures"
//   propfind PORT PATH USER PASS REPEAT      Depth 1; prints "median_ms min_ms entries bytes"
//   slowreaders PORT PATH USER PASS N BYTES SECONDS   N connections each send a PROPFIND Depth 1,
//                                            read the first BYTES of the reply and then read no more
//                                            for SECONDS (a receive buffer of 64 KiB); prints "ready N"
//                                            once all have read their bytes, then "done" when it closes them
//   puts PORT PREFIX USER PASS COUNT CLIENTS BYTES   prints "files_per_s MB_per_s failures"
//   lock|proppatch PORT PREFIX USER PASS CLIENTS SECONDS   prints "round_trips_per_s failures"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bulk.h"
#include "platform/codec.h"

using namespace tolvo;
using steadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t maxReplyHeaderBytes = 65536;

struct reply {
    int status = 0;
    std::string lockToken;
    std::string body;
    bool keepBody = false;
    bool close = false;
    // countHrefs counts "href>" in the body as it arrives, instead of keeping it: copying
    // a large listing into one string would cost the client more than the server.
    bool countHrefs = false;
    std::size_t hrefs = 0;
    std::size_t bodyBytes = 0;
    std::string tail;   // the last bytes seen, for a match split between reads
};

// connection is one keep-alive client connection; it reconnects when the server closes.
class connection {
public:
    explicit connection(int p) : port(p) {}
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() { shut(); }

    bool roundTrip(const std::string& head, std::string_view body, reply& out) {
        for (int attempt = 0; attempt < 2; attempt++) {
            if (fd < 0 && !dial()) return false;
            if (sendAll(head) && sendAll(body) && readReply(out)) {
                if (out.close) shut();
                return true;
            }
            shut();
        }
        return false;
    }

private:
    int port;
    int fd = -1;
    std::string buf;

    void shut() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        buf.clear();
    }

    bool dial() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{60, 0};   // a stuck server fails the run rather than hanging it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            shut();
            return false;
        }
        return true;
    }

    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(std::size_t(n));
        }
        return true;
    }

    bool fill() {
        char chunk[65536];
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, std::size_t(n));
        return true;
    }

    // take moves n body bytes out of the buffer, reading as needed.
    bool take(std::size_t n, reply& out) {
        while (n > 0) {
            if (buf.empty() && !fill()) return false;
            auto k = std::min(n, buf.size());
            if (out.keepBody) out.body.append(buf, 0, k);
            if (out.countHrefs) count(std::string_view(buf).substr(0, k), out);
            buf.erase(0, k);
            n -= k;
        }
        return true;
    }

    static void count(std::string_view piece, reply& out) {
        constexpr std::string_view what = "href>";
        out.bodyBytes += piece.size();
        // A match may start in the tail; the tail is shorter than what, so none is counted twice.
        std::string joined = out.tail;
        joined.append(piece.substr(0, std::min(piece.size(), what.size() - 1)));
        for (auto at = joined.find(what); at != std::string::npos; at = joined.find(what, at + 1)) out.hrefs++;
        for (auto at = piece.find(what); at != std::string_view::npos; at = piece.find(what, at + 1)) out.hrefs++;
        std::string_view last = piece.size() >= what.size() - 1 ? piece.substr(piece.size() - (what.size() - 1)) : piece;
        if (piece.size() < what.size() - 1) {
            out.tail += piece;
            if (out.tail.size() > what.size() - 1) out.tail.erase(0, out.tail.size() - (what.size() - 1));
        } else {
            out.tail.assign(last);
        }
    }

    bool line(std::string& got) {
        std::size_t at;
        while ((at = buf.find("\r\n")) == std::string::npos)
            if (buf.size() > maxReplyHeaderBytes || !fill()) return false;
        got = buf.substr(0, at);
        buf.erase(0, at + 2);
        return true;
    }

    bool readReply(reply& out) {
        out.status = 0;
        out.lockToken.clear();
        out.body.clear();
        out.close = false;
        out.hrefs = out.bodyBytes = 0;
        out.tail.clear();
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (buf.size() > maxReplyHeaderBytes || !fill()) return false;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        if (head.size() < 12) return false;
        out.status = std::atoi(head.c_str() + 9);
        long long length = -1;
        bool chunked = false;
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos) {
            auto next = head.find("\r\n", pos + 2);
            std::string_view h(head.data() + pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
            pos = next;
            auto colon = h.find(':');
            if (colon == std::string_view::npos) continue;
            auto name = h.substr(0, colon);
            auto value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (text::equalASCIIFold(name, "Content-Length")) length = std::atoll(std::string(value).c_str());
            if (text::equalASCIIFold(name, "Transfer-Encoding") && text::equalASCIIFold(value, "chunked")) chunked = true;
            if (text::equalASCIIFold(name, "Connection") && text::equalASCIIFold(value, "close")) out.close = true;
            if (text::equalASCIIFold(name, "Lock-Token")) out.lockToken = value;
        }
        if (out.status == 204 || out.status == 304 || out.status < 200) return true;
        if (chunked) {
            for (int chunks = 0; chunks < 10000000; chunks++) {
                std::string size;
                if (!line(size)) return false;
                auto n = std::strtoull(size.c_str(), nullptr, 16);
                if (n == 0) {
                    std::string trailer;
                    do {
                        if (!line(trailer)) return false;
                    } while (!trailer.empty());
                    return true;
                }
                std::string crlf;
                if (!take(n, out) || !line(crlf)) return false;
            }
            return false;
        }
        if (length >= 0) return take(std::size_t(length), out);
        out.close = true;   // the body runs to the end of the connection
        while (fill()) take(buf.size(), out);
        return true;
    }
};

std::string basicAuth(const std::string& user, const std::string& pass) {
    return "Authorization: Basic " + codec::base64(user + ":" + pass) + "\r\n";
}

std::string requestHead(std::string_view method, const std::string& path, const std::string& auth,
                        std::size_t bodyBytes, std::string_view extra) {
    std::string h(method);
    h += " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth;
    h += extra;
    if (bodyBytes > 0 || method == "PUT") h += "Content-Length: " + std::to_string(bodyBytes) + "\r\n";
    h += "\r\n";
    return h;
}

std::string fileName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.txt", i);
    return name;
}

int mkfiles(const std::string& dir, int count, int bytes) {
    std::string content(std::size_t(bytes), 'x');
    for (int i = 0; i < count; i++) {
        std::ofstream out(dir + "/" + fileName(i), std::ios::binary);
        out << content;
        if (!out) return 1;
    }
    std::printf("%d\n", count);
    return 0;
}

// mkprops writes the store in the server's own format: compact, keys in ascending order,
// each value Base64. Sorted names make the keys sorted.
int mkprops(const std::string& file, const std::string& prefix, int count) {
    std::string out = "{";
    for (int i = 0; i < count; i++) {
        if (i > 0) out += ",";
        std::string value = "bench note for " + fileName(i);
        out += "\"" + prefix + fileName(i) + "\":[{\"XMLName\":{\"Space\":\"urn:x\",\"Local\":\"note\"},";
        out += "\"Lang\":\"\",\"InnerXML\":\"" + codec::base64(value) + "\"}]";
    }
    out += "}";
    std::ofstream f(file, std::ios::binary);
    f << out;
    if (!f) return 1;
    std::printf("%zu\n", out.size());
    return 0;
}

// writeFlushed creates path holding body and flushes it; false on any failure.
bool writeFlushed(const std::string& path, int flags, const std::string& body) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    bool ok = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    return ok;
}

// fileRate runs job for files 0..count-1 on clients threads and prints
// "files_per_s failures".
int fileRate(int count, int clients, const std::function<bool(int)>& job) {
    std::atomic<int> next{0}, failures{0};
    auto start = steadyClock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++)
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++)
                if (!job(i)) failures++;
        });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(steadyClock::now() - start).count();
    std::printf("%.0f %d\n", count / seconds, failures.load());
    return failures > 0;
}

// flushfiles does what a flushed upload costs the disk, without HTTP: each file is
// written beside its final name, flushed, closed and renamed into place.
int flushfiles(const std::string& dir, int count, int clients, int bytes) {
    std::string body(std::size_t(bytes), 'z');
    return fileRate(count, clients, [&](int i) {
        auto name = dir + "/flushed-" + std::to_string(i);
        return writeFlushed(name + ".tmp", O_TRUNC, body) && ::rename((name + ".tmp").c_str(), name.c_str()) == 0;
    });
}

// durablefiles is flushfiles as a durable commit does it, without HTTP: the file is written
// in a stage folder, flushed and renamed into dir, and both folders are flushed, every file
// paying its own directory flushes.
int durablefiles(const std::string& dir, const std::string& stageDir, int count, int clients, int bytes) {
    std::string body(std::size_t(bytes), 'z');
    int target = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int staging = ::open(stageDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = fileRate(count, clients, [&](int i) {
        auto name = "durable-" + std::to_string(i);
        auto staged = stageDir + "/" + name;
        return writeFlushed(staged, O_EXCL, body) && ::rename(staged.c_str(), (dir + "/" + name).c_str()) == 0 &&
               ::fsync(target) == 0 && ::fsync(staging) == 0;
    });
    if (target >= 0) ::close(target);
    if (staging >= 0) ::close(staging);
    return rc;
}

int propfind(int port, const std::string& path, const std::string& auth, int repeat) {
    constexpr std::string_view body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
    auto head = requestHead("PROPFIND", path, auth, body.size(),
                            "Depth: 1\r\nContent-Type: application/xml; charset=utf-8\r\n");
    connection c(port);
    std::vector<double> ms;
    reply r;
    r.countHrefs = true;
    for (int i = 0; i < repeat; i++) {
        auto start = steadyClock::now();
        if (!c.roundTrip(head, body, r) || r.status != 207) {
            std::fprintf(stderr, "propfind: status %d\n", r.status);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(steadyClock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // Each entry has one href element; prefixes differ between servers.
    auto entries = r.hrefs / 2;
    std::printf("%.1f %.1f %zu %zu\n", ms[ms.size() / 2], ms.front(), entries, r.bodyBytes);
    return 0;
}

// slowReaders holds N listings open, each read only BYTES far, so that the server's
// memory can be read while they run.
int slowReaders(int port, const std::string& path, const std::string& auth, int n, std::size_t bytes, double seconds) {
    constexpr std::string_view body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
    auto head = requestHead("PROPFIND", path, auth, body.size(),
                            "Depth: 1\r\nContent-Type: application/xml; charset=utf-8\r\n");
    std::vector<int> fds;
    int ready = 0;
    for (int i = 0; i < n; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        int small = 65536;   // set before connect, so the window stays small
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
        std::string req = head + std::string(body);
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) continue;
    }
    char chunk[65536];
    for (int fd : fds) {
        std::size_t got = 0;
        while (got < bytes) {
            auto k = ::recv(fd, chunk, std::min(sizeof chunk, bytes - got), 0);
            if (k <= 0) break;
            got += std::size_t(k);
        }
        if (got >= bytes) ready++;
    }
    std::printf("ready %d\n", ready);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int fd : fds) ::close(fd);
    std::printf("done\n");
    return ready == n ? 0 : 1;
}

int runPuts(int port, const std::string& prefix, const std::string& auth, int count, int clients, int bytes) {
    std::string body(std::size_t(bytes), '\0');
    for (std::size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 23);
    std::atomic<int> next{0}, failures{0};
    auto start = steadyClock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++)
        threads.emplace_back([&, t] {
            connection c(port);
            reply r;
            for (int i = next++; i < count; i = next++) {
                auto head = requestHead("PUT", prefix + "p" + std::to_string(t) + "-" + std::to_string(i) + ".bin",
                                        auth, body.size(), "Content-Type: application/octet-stream\r\n");
                if (!c.roundTrip(head, body, r) || (r.status != 201 && r.status != 204)) failures++;
            }
        });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(steadyClock::now() - start).count();
    std::printf("%.0f %.1f %d\n", count / seconds, count * double(bytes) / seconds / 1e6, failures.load());
    return 0;
}

constexpr std::string_view lockBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
    "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>bench</D:owner></D:lockinfo>";

// lockOnce is one LOCK and its UNLOCK.
bool lockOnce(connection& c, const std::string& path, const std::string& auth, reply& r) {
    auto head = requestHead("LOCK", path, auth, lockBody.size(),
                            "Timeout: Second-60\r\nDepth: 0\r\nContent-Type: application/xml; charset=utf-8\r\n");
    if (!c.roundTrip(head, lockBody, r) || (r.status != 200 && r.status != 201) || r.lockToken.empty()) return false;
    auto unlock = requestHead("UNLOCK", path, auth, 0, "Lock-Token: " + r.lockToken + "\r\n");
    return c.roundTrip(unlock, "", r) && r.status == 204;
}

bool proppatchOnce(connection& c, const std::string& path, const std::string& auth, int n, reply& r) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:set>"
        "<D:prop><x:note>note " + std::to_string(n) + "</x:note></D:prop></D:set></D:propertyupdate>";
    auto head = requestHead("PROPPATCH", path, auth, body.size(), "Content-Type: application/xml; charset=utf-8\r\n");
    return c.roundTrip(head, body, r) && r.status == 207;
}

int roundTrips(bool lock, int port, const std::string& prefix, const std::string& auth, int clients,
               double seconds) {
    std::atomic<long> done{0}, failures{0};
    auto start = steadyClock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++)
        threads.emplace_back([&, t] {
            connection c(port);
            reply r;
            auto path = prefix + fileName(t);   // one file per client, so clients never conflict
            for (int n = 0; n < 100000000 && steadyClock::now() < until; n++) {
                bool ok = lock ? lockOnce(c, path, auth, r) : proppatchOnce(c, path, auth, n, r);
                if (!ok) {
                    if (failures++ == 0) std::fprintf(stderr, "%s: status %d\n", lock ? "lock" : "proppatch", r.status);
                    if (failures > 100) return;
                }
                done++;
            }
        });
    for (auto& t : threads) t.join();
    double took = std::chrono::duration<double>(steadyClock::now() - start).count();
    std::printf("%.0f %ld\n", double(done) / took, failures.load());
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: see the comment at the top of bench/webdav_bench.cpp\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    const auto& cmd = a[0];
    if (cmd == "mkfiles" && a.size() == 4) return mkfiles(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()));
    if (cmd == "mkprops" && a.size() == 4) return mkprops(a[1], a[2], std::atoi(a[3].c_str()));
    if (cmd == "flushfiles" && a.size() == 5)
        return flushfiles(a[1], std::atoi(a[2].c_str()), std::max(1, std::atoi(a[3].c_str())),
                          std::atoi(a[4].c_str()));
    if (cmd == "durablefiles" && a.size() == 6)
        return durablefiles(a[1], a[2], std::atoi(a[3].c_str()), std::max(1, std::atoi(a[4].c_str())),
                            std::atoi(a[5].c_str()));
    if (a.size() < 5) return usage();
    int port = std::atoi(a[1].c_str());
    auto auth = basicAuth(a[3], a[4]);
    if (cmd == "propfind" && a.size() == 6) return propfind(port, a[2], auth, std::max(1, std::atoi(a[5].c_str())));
    if (cmd == "slowreaders" && a.size() == 8)
        return slowReaders(port, a[2], auth, std::max(1, std::atoi(a[5].c_str())), std::size_t(std::atoll(a[6].c_str())),
                           std::atof(a[7].c_str()));
    if (cmd == "puts" && a.size() == 8)
        return runPuts(port, a[2], auth, std::atoi(a[5].c_str()), std::max(1, std::atoi(a[6].c_str())),
                    std::atoi(a[7].c_str()));
    if ((cmd == "lock" || cmd == "proppatch") && a.size() == 7)
        return roundTrips(cmd == "lock", port, a[2], auth, std::max(1, std::atoi(a[5].c_str())),
                          std::atof(a[6].c_str()));
    return usage();
}
