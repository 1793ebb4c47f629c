#include "main.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testing.h"
#include "tests/platform/http_testing.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view authHeader = "Authorization: Basic ZWRpdG9yOnMzY3JldA==\r\n";   // editor:s3cret

struct running {
    testing::hostedFolder folder;
    int port = testing::freePort();
    std::unique_ptr<testing::child> server;
    std::string firstLine;
    explicit running(bool allowHTTP = true, std::string cert = "", std::string key = "") {
        server = std::make_unique<testing::child>(std::vector<std::string>{testing::serverPath()});
        server->writeInput(testing::configLine(folder.path, port, allowHTTP, cert, key));
        firstLine = server->readLine(20s);
    }
};

TEST(lifecycle, servesThenStopsCleanlyWhenInputCloses) {
    running r(true, "/missing/cert.pem", "/missing/key.pem");   // plain HTTP never reads them
    ASSERT_EQ(r.firstLine, "{\"event\":\"listening\"}\n");
    r.server->writeInput("{\"ignored\":true}\n");   // later lines change nothing
    auto reply = testing::rawHTTP(r.port, "OPTIONS /dav/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                              std::string(authHeader) + "\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("Dav: 1, 2"), std::string::npos);
    auto stats = r.server->readLine(10s);
    EXPECT_TRUE(stats.starts_with("{\"connections\":")) << stats;
    EXPECT_NE(stats.find("\"event\":\"stats\""), std::string::npos);
    r.server->closeInput();
    EXPECT_EQ(r.server->wait(20s), 0);
}

TEST(lifecycle, gateOverRealSocket) {
    running r;
    ASSERT_EQ(r.firstLine, "{\"event\":\"listening\"}\n");
    struct { std::string request, status, body; } cases[] = {
        {"GET /dav/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 401", "Authentication required\n"},
        {"GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(authHeader) + "\r\n",
         "HTTP/1.1 400", "Invalid WebDAV path\n"},
        {"GET /dav/a%2F..%2Fb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(authHeader) + "\r\n",
         "HTTP/1.1 400", "Invalid WebDAV path\n"},
        {"POST /dav/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n" + std::string(authHeader) + "\r\n",
         "HTTP/1.1 405", "Unsupported WebDAV method\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        auto reply = testing::rawHTTP(r.port, tc.request);
        EXPECT_TRUE(reply.starts_with(tc.status)) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + tc.body)) << reply;
        EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_NE(reply.find("Content-Security-Policy: default-src 'none'; sandbox\r\n"), std::string::npos);
        EXPECT_NE(reply.find("Cache-Control: private, no-store\r\n"), std::string::npos);
    }
    auto big = "GET /dav/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n";
    EXPECT_TRUE(testing::rawHTTP(r.port, big).starts_with("HTTP/1.1 431")) << "header limit";
}

TEST(lifecycle, bindFailureComesBeforeTLSFiles) {
    running first;
    ASSERT_EQ(first.firstLine, "{\"event\":\"listening\"}\n");
    testing::hostedFolder other;
    // The message names the address as configured, without brackets.
    for (std::string address : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(address);
        auto line = testing::configLine(other.path, first.port, false, "/missing/cert.pem", "/missing/key.pem");
        line.replace(line.find("127.0.0.1"), 9, address);
        testing::child c({testing::serverPath()});
        c.writeInput(line);
        auto event = c.readLine(20s);
        EXPECT_TRUE(event.starts_with("{\"event\":\"error\",\"message\":\"could not listen on " + address + ":" +
                                      std::to_string(first.port) + ": "))
            << event;
        EXPECT_EQ(c.wait(20s), 1);
    }
}

TEST(lifecycle, tlsCertificateChecks) {
    testing::tempDir certs;
    auto path = [&](std::string n) { return certs.at(n); };
    testing::makeCertificate(path("ip.pem"), path("ip.key"), "IP:127.0.0.1");
    testing::makeCertificate(path("dns.pem"), path("dns.key"), "DNS:localhost");
    testing::makeCertificate(path("other.pem"), path("other.key"), "IP:127.0.0.1");
    // A key the TLS library will not serve with must fail before "listening".
    testing::makeCertificate(path("weak.pem"), path("weak.key"), "IP:127.0.0.1", "-pkeyopt ec_paramgen_curve:secp112r1");
    std::filesystem::copy_file(path("ip.pem"), path("garbage.pem"));
    { std::ofstream(path("garbage.pem"), std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; }
    struct { std::string name, cert, key, prefix; } cases[] = {
        {"dns only", "dns.pem", "dns.key", "TLS certificate is not valid for 127.0.0.1: "},
        {"key mismatch", "ip.pem", "other.key", "could not load the TLS certificate and private key: "},
        {"missing", "none.pem", "ip.key", "could not load the TLS certificate and private key: "},
        {"weak key", "weak.pem", "weak.key", "could not load the TLS certificate and private key: "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        running r(false, path(tc.cert), path(tc.key));
        EXPECT_TRUE(r.firstLine.starts_with("{\"event\":\"error\",\"message\":\"" + tc.prefix)) << r.firstLine;
        EXPECT_EQ(r.server->wait(20s), 1);
    }
    running good(false, path("ip.pem"), path("ip.key"));
    ASSERT_EQ(good.firstLine, "{\"event\":\"listening\"}\n");
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --cacert '" + path("ip.pem") +
                      "' -u editor:s3cret -X OPTIONS https://127.0.0.1:" + std::to_string(good.port) + "/dav/";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    char code[8] = {};
    ASSERT_TRUE(p && std::fgets(code, sizeof code, p.get()));
    EXPECT_STREQ(code, "200");
}

TEST(lifecycle, storageLossStopsServer) {
    running r;
    ASSERT_EQ(r.firstLine, "{\"event\":\"listening\"}\n");
    std::filesystem::rename(r.folder.path, r.folder.path + "-moved");
    std::filesystem::create_directory(r.folder.path);
    std::string line;
    for (int i = 0; i < 5 && !line.starts_with("{\"event\":\"error\""); i++) line = r.server->readLine(5s);
    EXPECT_EQ(line, "{\"event\":\"error\",\"message\":\"hosted storage is unavailable or has been replaced\"}\n");
    EXPECT_EQ(r.server->wait(20s), 1);
    std::filesystem::remove(r.folder.path);
    std::filesystem::rename(r.folder.path + "-moved", r.folder.path);
}

TEST(lifecycle, stopDoesNotWaitForUnfinishedRequestHeaders) {
    running r;
    ASSERT_EQ(r.firstLine, "{\"event\":\"listening\"}\n");
    // No request runs on any of these, so none may hold the stop past its grace period.
    std::string partial = "GET /dav/ HTTP/1.1\r\nHost: x\r\n";
    std::string whole = "OPTIONS /dav/ HTTP/1.1\r\nHost: x\r\n" + std::string(authHeader) + "\r\n";
    struct { const char* name; std::string first; bool answered; } cases[] = {
        {"silent", "", false},
        {"half a header", partial, false},
        {"half of a second header", whole, true},
    };
    std::vector<int> fds;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        int fd = testing::connectLoopback(r.port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        if (!tc.first.empty()) ::send(fd, tc.first.data(), tc.first.size(), MSG_NOSIGNAL);
        if (tc.answered) {
            char buf[4096];
            ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
            ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        }
    }
    // The stop comes only once the server holds all three connections.
    std::string stats;
    for (int i = 0; i < 5 && stats.find("\"connections\":3") == std::string::npos; i++) stats = r.server->readLine(5s);
    ASSERT_NE(stats.find("\"connections\":3"), std::string::npos) << stats;
    r.server->closeInput();
    for (std::string line; !(line = r.server->readLine(12s)).empty();)
        EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
    EXPECT_EQ(r.server->wait(20s), 0);
    for (int fd : fds) ::close(fd);
}

TEST(lifecycle, stopCutsTransferAfterGracePeriod) {
    running r;
    ASSERT_EQ(r.firstLine, "{\"event\":\"listening\"}\n");
    // An upload that keeps its connection busy past the 8-second grace period.
    int fd = testing::connectLoopback(r.port);
    ASSERT_GE(fd, 0);
    std::string head = "PUT /dav/big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n" + std::string(authHeader) +
                       "\r\nstart";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string stats;
    for (int i = 0; i < 5 && stats.find("\"transfers\":1") == std::string::npos; i++) stats = r.server->readLine(5s);
    ASSERT_NE(stats.find("\"transfers\":1"), std::string::npos) << stats;
    r.server->closeInput();
    std::string line;
    for (int i = 0; i < 10 && !line.starts_with("{\"event\":\"error\""); i++) line = r.server->readLine(5s);
    EXPECT_EQ(line, "{\"event\":\"error\",\"message\":\"forced shutdown after the transfer grace period: context "
                    "deadline exceeded\"}\n");
    EXPECT_EQ(r.server->wait(20s), 1);
    ::close(fd);
    EXPECT_FALSE(r.folder.exists("big.bin"));
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

// softFileLimit reads the soft open-file limit of a process from /proc/PID/limits.
long softFileLimit(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("Max open files")) return std::stol(line.substr(26));
    return -1;
}

// openDescriptors counts the descriptors a process holds below a number: a process
// whose every number below its limit is taken can open nothing more.
std::size_t openDescriptors(pid_t pid, long below = LONG_MAX) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (std::stol(it->path().filename().string()) < below) n++;
    return n;
}

// fileLimit reads or sets another process's open-file limit, as prlimit(2) does; only
// Linux has that call, and elsewhere it fails with ENOSYS.
int fileLimit(pid_t pid, const rlimit* set, rlimit* old) {
#ifdef __linux__
    return ::prlimit(pid, RLIMIT_NOFILE, set, old);
#else
    (void)pid, (void)set, (void)old;
    errno = ENOSYS;
    return -1;
#endif
}

// A process that a desktop application starts gets a soft limit of 256 open files.
TEST(lifecycle, startRaisesTheOpenFileSoftLimitToTheHardOne) {
    testing::hostedFolder folder;
    testing::serverProcess srv(folder.path, testing::serverPath(), {"/usr/bin/prlimit", "--nofile=256:8192"});
    ASSERT_TRUE(srv.listening()) << srv.firstLine;
    EXPECT_EQ(softFileLimit(srv.proc->pid), 8192);
    EXPECT_EQ(srv.stop(), 0);
}

std::string davRequest(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::string& headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(authHeader) + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// checkUnchanged shows the files and their properties as they were before the fault.
void checkUnchanged(const testing::serverProcess& srv, const testing::hostedFolder& folder) {
    EXPECT_EQ(folder.read("clips/a.mov"), "alpha");
    EXPECT_EQ(folder.read("clips/b.mov"), "beta");
    EXPECT_EQ(folder.read("clips/c.mov"), "gamma");
    EXPECT_FALSE(folder.exists("clips/moved.mov"));
    EXPECT_TRUE(folder.stageEntries().empty());
    EXPECT_EQ(testing::httpCall(srv.port, "GET", "/dav/clips/a.mov").body, "alpha");
    auto listing = testing::httpCall(srv.port, "PROPFIND", "/dav/clips/", "", {{"Depth", "1"}});
    EXPECT_EQ(listing.status, 207);
    for (auto name : {"a.mov", "b.mov", "c.mov"}) EXPECT_NE(listing.body.find(name), std::string::npos) << name;
    EXPECT_EQ(listing.body.find("moved.mov"), std::string::npos);
    for (auto name : {"a.mov", "b.mov"}) {
        auto props = testing::httpCall(srv.port, "PROPFIND", std::string("/dav/clips/") + name, "", {{"Depth", "0"}});
        EXPECT_NE(props.body.find(">red</"), std::string::npos) << name << props.body;
    }
}

// At its open-file limit, with idle connections holding every descriptor, the server
// answers every method 503 with Retry-After: never a missing file, a refused method or
// an empty listing. Nothing changes, and a restart shows the same.
TEST(lifecycle, descriptorExhaustionAnswers503AndChangesNothing) {
#ifdef __SANITIZE_ADDRESS__
    // UndefinedBehaviorSanitizer probes memory through a pipe of its own; without a free
    // descriptor it reports every virtual call as a fault.
    GTEST_SKIP() << "the sanitizers need descriptors that this test takes away";
#endif
#ifndef __linux__
    GTEST_SKIP() << "setting another process's open-file limit takes Linux's prlimit";
#endif
    testing::hostedFolder folder;
    folder.write("clips/a.mov", "alpha");
    folder.write("clips/b.mov", "beta");
    folder.write("clips/c.mov", "gamma");
    auto srv = std::make_unique<testing::serverProcess>(folder.path);
    ASSERT_TRUE(srv->listening()) << srv->firstLine;
    const std::string setColor =
        "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><x:color xmlns:x='urn:x'>red</x:color></D:prop></D:set>"
        "</D:propertyupdate>";
    for (auto name : {"a.mov", "b.mov"})
        ASSERT_EQ(testing::httpCall(srv->port, "PROPPATCH", std::string("/dav/clips/") + name, setColor).status, 207);

    struct call {
        std::string request;
    } calls[] = {
        {davRequest("GET", "/dav/clips/a.mov")},
        {davRequest("PUT", "/dav/clips/a.mov", "changed")},
        {davRequest("PROPFIND", "/dav/clips/", "", "Depth: 1\r\n")},
        {davRequest("PROPPATCH", "/dav/clips/a.mov", setColor)},
        {davRequest("MOVE", "/dav/clips/c.mov", "", "Destination: /dav/clips/moved.mov\r\n")},
        {davRequest("COPY", "/dav/clips/a.mov", "", "Destination: /dav/clips/moved.mov\r\n")},
        {davRequest("DELETE", "/dav/clips/b.mov")},
        {davRequest("LOCK", "/dav/clips/a.mov",
                    "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                    "</D:locktype></D:lockinfo>")},
        {davRequest("GET", "/tolvo-media/v1/metadata?path=clips/a.mov")},
    };
    // One kept-alive connection for each request, opened while descriptors remain.
    std::vector<http::testing::client> kept;
    for (std::size_t i = 0; i < std::size(calls); i++) {
        kept.push_back(http::testing::client::dial(srv->port));
        kept.back().send(davRequest("OPTIONS", "/dav/"));
        ASSERT_EQ(kept.back().read().status, 200);
    }
    // The limit is pinned a little above what the server holds; idle connections take
    // the rest, and the ones past the limit wait or are turned away.
    pid_t pid = srv->proc->pid;
    rlimit before{};
    ASSERT_EQ(fileLimit(pid, nullptr, &before), 0);
    rlim_t limit = openDescriptors(pid) + 8;
    rlimit low{limit, before.rlim_max};   // raising a hard limit again may need a privilege
    ASSERT_EQ(fileLimit(pid, &low, nullptr), 0);
    // Idle connections are added one at a time until the server takes no more, so the
    // accept loop is still when the requests run.
    std::vector<http::testing::client> idle;
    for (bool taken = true; taken && idle.size() < 64;) {
        auto held = openDescriptors(pid);
        idle.push_back(http::testing::client::dial(srv->port));
        taken = false;
        for (int tries = 0; tries < 50 && !taken; tries++)
            if (idle.back().waitClosed(10ms)) break;   // turned away: the server is full
            else taken = openDescriptors(pid) > held;
    }
    for (int tries = 0; tries < 500 && openDescriptors(pid, long(limit)) < limit; tries++)
        std::this_thread::sleep_for(10ms);   // the spare descriptors being taken back
    ASSERT_EQ(openDescriptors(pid, long(limit)), limit);

    for (std::size_t i = 0; i < std::size(calls); i++) {
        SCOPED_TRACE(calls[i].request.substr(0, calls[i].request.find('\r')));
        kept[i].send(calls[i].request);
        auto r = kept[i].read();
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.headers["Retry-After"], "2");
    }
    // A new connection is turned away at once rather than left waiting.
    auto late = http::testing::client::dial(srv->port);
    late.send(davRequest("GET", "/dav/clips/a.mov"));
    EXPECT_TRUE(late.waitClosed(2s));

    idle.clear();
    kept.clear();
    ASSERT_EQ(fileLimit(pid, &before, nullptr), 0) << std::strerror(errno);
    checkUnchanged(*srv, folder);
    EXPECT_EQ(srv->stop(), 0);
    srv = std::make_unique<testing::serverProcess>(folder.path);
    ASSERT_TRUE(srv->listening()) << srv->firstLine;
    checkUnchanged(*srv, folder);
    EXPECT_EQ(srv->stop(), 0);
}

// Connections are bounded below the open-file limit: past the bound a new client waits,
// neither answered nor turned away, until a connection closes; the connections taken
// leave descriptors for the files their requests open; a stop still ends a paused server.
TEST(lifecycle, connectionsPastTheBoundWaitForOneToClose) {
    testing::hostedFolder folder;
    folder.write("a.mov", "alpha");
    constexpr std::size_t limit = 160;
    testing::serverProcess srv(folder.path, testing::serverPath(), {"/usr/bin/prlimit", "--nofile=160:160"});
    ASSERT_TRUE(srv.listening()) << srv.firstLine;
    auto answered = [](const http::testing::client& c, std::chrono::milliseconds d) {
        pollfd p{c.fd, POLLIN, 0};
        return ::poll(&p, 1, int(d.count())) == 1;
    };
    std::vector<http::testing::client> held;
    std::optional<http::testing::client> waiting;
    while (held.size() < limit && !waiting) {
        auto c = http::testing::client::dial(srv.port);
        c.send(davRequest("OPTIONS", "/dav/"));
        if (!answered(c, 2s)) {
            waiting.emplace(std::move(c));
            break;
        }
        ASSERT_EQ(c.read().status, 200);
        held.push_back(std::move(c));
    }
    ASSERT_TRUE(waiting) << "the server took " << held.size() << " connections";
    EXPECT_LE(openDescriptors(srv.proc->pid) + 32, limit);
    held.front().send(davRequest("GET", "/dav/a.mov"));
    auto got = held.front().read();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "alpha");
    EXPECT_FALSE(answered(*waiting, 300ms));

    held.pop_back();   // a connection closes: the waiting client is taken and answered
    EXPECT_EQ(waiting->read().status, 200);
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace tolvo
