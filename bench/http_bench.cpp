// Throughput and latency of the HTTP server under wrk, and the memory that 10,000
// idle keep-alive connections cost. Prints a table.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

using namespace tolvo;
using namespace std::chrono_literals;

namespace {

struct emptyHandler final : http::Handler {
    bool quick(const http::request&) const override { return true; }
    void ServeHTTP(http::ResponseWriter&, http::request&) override {}
};

long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

struct wrkResult {
    std::string rps = "?", p99 = "?";
};

wrkResult runWrk(int port) {
    wrkResult out;
    std::string cmd = "wrk -t2 -c64 -d5s --latency http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.find("Requests/sec:") != std::string::npos) out.rps = s.substr(s.find(':') + 1);
        if (s.find(" 99%") != std::string::npos) out.p99 = s.substr(s.find('%') + 1);
    }
    pclose(p);
    for (auto* v : {&out.rps, &out.p99}) {
        while (!v->empty() && (v->front() == ' ' || v->front() == '\t')) v->erase(0, 1);
        while (!v->empty() && (v->back() == '\n' || v->back() == ' ')) v->pop_back();
    }
    return out;
}

// openIdle opens n connections that each make one request and then stay open.
std::vector<int> openIdle(int port, int n) {
    std::vector<int> fds;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string req = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int start = 0; start < n; start += 500) {
        std::vector<int> batch;
        for (int i = start; i < std::min(n, start + 500); i++) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                std::fprintf(stderr, "connect %d: %s\n", i, std::strerror(errno));
                if (fd >= 0) ::close(fd);
                return fds;
            }
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            batch.push_back(fd);
        }
        char buf[1024];
        for (int fd : batch) {
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::recv(fd, buf, sizeof buf, 0);
            fds.push_back(fd);
        }
    }
    return fds;
}

}  // namespace

int main() {
    constexpr int idleConns = 10000;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = 2 * idleConns + 1024;
    rlimit raised{want, std::max(want, rl.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        rl.rlim_cur = rl.rlim_max;   // not allowed to raise the hard limit: take what there is
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    // Both ends of each connection are in this process, and reading the figures needs
    // descriptors of its own.
    int idle = int(std::min<rlim_t>(idleConns, (rl.rlim_cur - 1024) / 2));

    auto [l, err] = http::listener::listenTCP4("127.0.0.1", 0);
    if (err) {
        std::fprintf(stderr, "%s\n", std::string(err.text()).c_str());
        return 1;
    }
    emptyHandler h;
    http::serverSettings s;
    s.handler = &h;
    http::server srv(s);
    // clang before 16 cannot capture a structured binding, so the lambda takes the listener itself.
    std::thread serving([&srv, &listener = *l] { srv.serve(listener); });

    long rssStart = statusField("VmRSS:");
    auto w = runWrk(l->port());
    long rssBefore = statusField("VmRSS:");
    auto fds = openIdle(l->port(), idle);
    // The loops park connections after a second of silence.
    std::this_thread::sleep_for(2s);
    long rssParked = statusField("VmRSS:");
    long threadsParked = statusField("Threads:");
    malloc_trim(0);   // freed arena memory of finished threads is not held by any connection
    long rssTrimmed = statusField("VmRSS:");

    std::printf("| %-52s | %14s |\n", "measure", "value");
    std::printf("|%s|%s|\n", std::string(54, '-').c_str(), std::string(16, '-').c_str());
    std::printf("| %-52s | %14s |\n", "requests/s (wrk -t2 -c64 -d5s, empty 200)", w.rps.c_str());
    std::printf("| %-52s | %14s |\n", "p99 latency", w.p99.c_str());
    std::printf("| %-52s | %11ld KiB |\n", "VmRSS at start", rssStart);
    std::printf("| %-52s | %11ld KiB |\n", "VmRSS after wrk", rssBefore);
    std::printf("| %-52s | %14ld |\n", "open file limit", long(rl.rlim_cur));
    std::printf("| %-52s | %14zu |\n", "idle keep-alive connections opened", fds.size());
    std::printf("| %-52s | %11ld KiB |\n", "VmRSS with them idle (parked)", rssParked);
    std::printf("| %-52s | %14ld |\n", "server threads then", threadsParked);
    std::printf("| %-52s | %11ld KiB |\n", "VmRSS parked, after malloc_trim", rssTrimmed);
    if (!fds.empty())
        std::printf("| %-52s | %10.1f KiB |\n", "VmRSS per parked connection (trimmed)",
                    double(rssTrimmed - rssBefore) / double(fds.size()));

    for (int fd : fds) ::close(fd);
    srv.close();
    serving.join();
    return 0;
}
