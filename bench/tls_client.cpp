// The bulk HTTPS client of bench/compare, the same for every server in its table. It
// moves bodies in 1 MiB SSL_read and SSL_write calls from and to memory, so that the
// client costs far less than the server it drives, and talks to 127.0.0.1 only.
//   bench-tls_client [--plain] [--cacert FILE] MODE PORT USER PASS ARGS...
//   get PATH...                       one connection per PATH, all at once
//   put BYTES PATH...                 the same, a Content-Length PUT of BYTES each
//       both print "MB_per_s bytes seconds failures client_cpu_seconds VERSION/CIPHER"
//       (the last as negotiated, "plain" without TLS)
//   handshakes PATH SECONDS THREADS   a new connection each time (a full handshake, no
//                                     resumption) with one GET of PATH; prints
//                                     "connections_per_s connections failures"
//   idle PATH COUNT THREADS SECONDS   opens COUNT connections, one GET on each, prints
//                                     "open COUNT failures" and keeps them open until
//                                     standard input ends or SECONDS pass
//   stalled PATH COUNT SECONDS        opens COUNT TCP connections that send nothing (a
//                                     handshake never begun) and, while they wait, makes
//                                     a new connection with one GET of PATH every 10 ms;
//                                     prints "open COUNT probes N failures F p50_ms P50
//                                     p99_ms P99 max_ms MAX cut C", C being how many the
//                                     server had closed when SECONDS ended
//   paced PATH CONNS RATE             CONNS keep-alive connections share RATE GETs of PATH
//                                     per second on a fixed schedule; prints "ready" once
//                                     all are open, then, for each line on standard input
//                                     and when it ends, "requests N failures F p50_ms P50
//                                     p99_ms P99 max_ms MAX" so far, each latency counted
//                                     from when its request was due, so a stall counts for
//                                     every request it held back
// --plain speaks HTTP without TLS; --cacert verifies the server for 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bulk.h"
#include "platform/codec.h"

namespace {

using steadyClock = std::chrono::steady_clock;

struct target {
    SSL_CTX* ctx = nullptr;  // null: plain HTTP
    int port = 0;
    std::string auth;        // "Authorization: Basic ...\r\n"
};

std::unique_ptr<bulk::stream> dial(const target& t, bool buffered = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval stall{60, 0};  // a stuck server fails the run instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(t.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    SSL* ssl = nullptr;
    if (t.ctx) {
        ssl = SSL_new(t.ctx);
        SSL_set_fd(ssl, fd);
    }
    auto s = std::make_unique<bulk::stream>(fd, ssl);
    if (ssl && SSL_connect(ssl) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    if (ssl && buffered) bulk::bufferWrites(ssl);
    return s;
}

std::string requestHead(const target& t, std::string_view method, std::string_view path, std::string_view extra) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) +
           "\r\n" + t.auth + std::string(extra) + "\r\n";
}

int statusOf(const bulk::head& h) {
    std::size_t sp = h.first.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(h.first.c_str() + sp + 1);
}

// get reads one whole response to a GET on s; the body's length, or -1 when the
// status is not 200 or the body is cut short.
std::int64_t get(bulk::stream& s, const target& t, std::string_view path, bool close, char* buf) {
    if (!s.writeAll(requestHead(t, "GET", path, close ? "Connection: close\r\n" : ""))) return -1;
    bulk::head h;
    if (!bulk::readHead(s, h)) return -1;
    if (statusOf(h) != 200) return -1;
    if (h.contentLength >= 0) return bulk::drain(s, h, h.contentLength, buf) ? h.contentLength : -1;
    std::int64_t n = std::int64_t(h.rest.size());
    for (long got; (got = s.read(buf, bulk::bulkBytes)) > 0;) n += got;
    return n;
}

bool put(bulk::stream& s, const target& t, std::string_view path, std::int64_t bytes, const std::string& memory) {
    if (!s.writeAll(requestHead(t, "PUT", path, "Content-Length: " + std::to_string(bytes) + "\r\n"))) return false;
    for (std::int64_t left = bytes; left > 0;) {
        auto n = std::size_t(std::min<std::int64_t>(left, std::int64_t(memory.size())));
        if (!s.writeAll(memory.data(), n)) return false;
        left -= std::int64_t(n);
    }
    bulk::head h;
    if (!bulk::readHead(s, h)) return false;
    int code = statusOf(h);
    return code == 200 || code == 201 || code == 204;
}

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double since(steadyClock::time_point t0) { return std::chrono::duration<double>(steadyClock::now() - t0).count(); }

// transfers runs one GET or PUT per path, each on its own connection, all at once.
int transfers(const target& t, std::int64_t putBytes, const std::vector<std::string>& paths) {
    std::string memory(bulk::bulkBytes, '\0');
    for (std::size_t i = 0; i < memory.size(); i++) memory[i] = char((i * 2654435761u) >> 13);
    std::atomic<std::int64_t> moved{0};
    std::atomic<int> failures{0};
    std::string negotiated = t.ctx ? "none" : "plain";
    std::mutex mu;
    double cpu0 = cpuSeconds();
    auto t0 = steadyClock::now();
    std::vector<std::thread> threads;
    for (const auto& path : paths)
        threads.emplace_back([&, path] {
            auto buf = std::unique_ptr<char[]>(new char[bulk::bulkBytes]);
            auto s = dial(t, true);
            bool ok = false;
            if (s && putBytes >= 0) {
                ok = put(*s, t, path, putBytes, memory);
                if (ok) moved += putBytes;
            } else if (s) {
                std::int64_t n = get(*s, t, path, true, buf.get());
                ok = n >= 0;
                if (ok) moved += n;
            }
            if (!ok) failures++;
            if (ok && s && s->session()) {
                std::lock_guard lock(mu);
                negotiated = std::string(SSL_get_version(s->session())) + "/" + SSL_get_cipher_name(s->session());
            }
        });
    for (auto& th : threads) th.join();
    double secs = since(t0);
    std::printf("%.0f %lld %.3f %d %.2f %s\n", double(moved) / secs / 1e6, static_cast<long long>(moved.load()), secs,
                failures.load(), cpuSeconds() - cpu0, negotiated.c_str());
    return failures ? 1 : 0;
}

int handshakes(const target& t, const std::string& path, double seconds, int threadCount) {
    std::atomic<long> done{0}, failures{0};
    auto t0 = steadyClock::now();
    auto until = t0 + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; i++)
        threads.emplace_back([&] {
            auto buf = std::unique_ptr<char[]>(new char[65536]);
            while (steadyClock::now() < until) {
                auto s = dial(t);
                if (s && get(*s, t, path, true, buf.get()) >= 0 && s->session() && !SSL_session_reused(s->session()))
                    done++;
                else
                    failures++;
            }
        });
    for (auto& th : threads) th.join();
    double secs = since(t0);
    std::printf("%.0f %ld %ld\n", double(done) / secs, done.load(), failures.load());
    return 0;
}

void raiseFileLimit(std::size_t need) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur >= need) return;
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, need);
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

int idle(const target& t, const std::string& path, std::size_t count, int threadCount, int seconds) {
    raiseFileLimit(count + 64);
    std::vector<std::unique_ptr<bulk::stream>> open(count);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; i++)
        threads.emplace_back([&, i] {
            auto buf = std::unique_ptr<char[]>(new char[65536]);
            for (std::size_t k = std::size_t(i); k < count; k += std::size_t(threadCount)) {
                auto s = dial(t);
                if (s && get(*s, t, path, false, buf.get()) >= 0)
                    open[k] = std::move(s);
                else
                    failures++;
            }
        });
    for (auto& th : threads) th.join();
    std::printf("open %zu %ld\n", count - std::size_t(failures.load()), failures.load());
    std::fflush(stdout);
    pollfd in{0, POLLIN, 0};
    auto until = steadyClock::now() + std::chrono::seconds(seconds);
    char c[256];
    while (steadyClock::now() < until) {
        int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - steadyClock::now()).count());
        if (::poll(&in, 1, std::max(ms, 1)) > 0 && ::read(0, c, sizeof c) <= 0) break;
    }
    return 0;
}

// stalled measures what waiting connections cost the clients that come after them.
int stalled(const target& t, const std::string& path, std::size_t count, int seconds) {
    raiseFileLimit(count + 64);
    std::vector<int> waiting;
    waiting.reserve(count);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(t.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < count; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    std::vector<double> ms;
    long failures = 0;
    auto buf = std::unique_ptr<char[]>(new char[65536]);
    auto until = steadyClock::now() + std::chrono::seconds(seconds);
    while (steadyClock::now() < until) {
        auto t0 = steadyClock::now();
        auto s = dial(t);
        if (s && get(*s, t, path, true, buf.get()) >= 0) ms.push_back(since(t0) * 1000);
        else failures++;
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10));
    }
    std::size_t cut = 0;
    for (int fd : waiting) {
        char c;
        auto n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cut++;
        ::close(fd);
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    std::printf("open %zu probes %zu failures %ld p50_ms %.2f p99_ms %.2f max_ms %.2f cut %zu\n", waiting.size(), ms.size(),
                failures, at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), cut);
    return 0;
}

// paced keeps to its schedule whatever the server does: a closed loop would send nothing
// while a reply is late, and a stall of one connection would hardly move its percentiles.
int paced(const target& t, const std::string& path, int conns, double rate) {
    using namespace std::chrono;
    std::vector<std::unique_ptr<bulk::stream>> streams(static_cast<std::size_t>(conns));
    for (auto& s : streams)
        if (!(s = dial(t))) bulk::die("paced: could not connect");
    std::printf("ready\n");
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::mutex mu;  // guards ms and failures
    std::vector<double> ms;
    long failures = 0;
    auto interval = duration_cast<steadyClock::duration>(duration<double>(double(conns) / rate));
    auto t0 = steadyClock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++)
        threads.emplace_back([&, i] {
            auto buf = std::unique_ptr<char[]>(new char[65536]);
            auto& s = streams[std::size_t(i)];
            for (auto due = t0 + interval * i / conns; !stop; due += interval) {
                std::this_thread::sleep_until(due);
                bool ok = s && get(*s, t, path, false, buf.get()) >= 0;
                double took = duration<double, std::milli>(steadyClock::now() - due).count();
                {
                    std::lock_guard lock(mu);
                    if (ok) ms.push_back(took);
                    else failures++;
                }
                if (!ok) s = dial(t);
            }
        });
    auto report = [&] {
        std::vector<double> v;
        long failed;
        {
            std::lock_guard lock(mu);
            v = ms;
            failed = failures;
        }
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
        std::printf("requests %zu failures %ld p50_ms %.2f p99_ms %.2f max_ms %.2f\n", v.size(), failed, at(0.5), at(0.99),
                    v.empty() ? 0.0 : v.back());
        std::fflush(stdout);
    };
    char c[256];
    for (long n; (n = ::read(0, c, sizeof c)) > 0;)
        if (std::memchr(c, '\n', std::size_t(n))) report();
    stop = true;
    for (auto& th : threads) th.join();
    report();
    return 0;
}

SSL_CTX* clientContext(const char* cacert, bool releaseBuffers) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) bulk::die("tls: no client context");
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (releaseBuffers) SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (cacert) {
        if (SSL_CTX_load_verify_locations(ctx, cacert, nullptr) != 1) bulk::die("tls: could not load " + std::string(cacert));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
    }
    return ctx;
}

[[noreturn]] void usage() {
    bulk::die("usage: bench-tls_client [--plain] [--cacert FILE] get|put|handshakes|idle|stalled|paced PORT USER PASS ARGS...");
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    bool plain = false;
    const char* cacert = nullptr;
    std::size_t i = 0;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; i++) {
        if (args[i] == "--plain") plain = true;
        else if (args[i] == "--cacert" && i + 1 < args.size()) cacert = argv[1 + ++i];
        else usage();
    }
    if (args.size() < i + 5) usage();
    const std::string mode = args[i];
    target t;
    t.port = std::atoi(args[i + 1].c_str());
    t.auth = "Authorization: Basic " + tolvo::codec::base64(args[i + 2] + ":" + args[i + 3]) + "\r\n";
    std::vector<std::string> rest(args.begin() + long(i) + 4, args.end());
    if (!plain) t.ctx = clientContext(cacert, mode == "idle");
    ::alarm(mode == "idle" && rest.size() >= 4 ? unsigned(std::atoi(rest[3].c_str())) + 600 : 1800);
    if (mode == "stalled" && rest.size() == 3)
        return stalled(t, rest[0], std::size_t(std::atol(rest[1].c_str())), std::atoi(rest[2].c_str()));
    if (mode == "paced" && rest.size() == 3)
        return paced(t, rest[0], std::max(1, std::atoi(rest[1].c_str())), std::max(1.0, std::atof(rest[2].c_str())));
    if (mode == "get") return transfers(t, -1, rest);
    if (mode == "put" && rest.size() >= 2)
        return transfers(t, std::strtoll(rest[0].c_str(), nullptr, 10), {rest.begin() + 1, rest.end()});
    if (mode == "handshakes" && rest.size() == 3)
        return handshakes(t, rest[0], std::atof(rest[1].c_str()), std::max(1, std::atoi(rest[2].c_str())));
    if (mode == "idle" && rest.size() == 4)
        return idle(t, rest[0], std::size_t(std::atol(rest[1].c_str())), std::max(1, std::atoi(rest[2].c_str())),
                    std::atoi(rest[3].c_str()));
    usage();
}
