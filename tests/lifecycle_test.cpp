#include "main.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing.h"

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
