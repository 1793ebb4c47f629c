#pragma once
// Test helpers for the HTTP server: a server on 127.0.0.1 with a free port, and a
// raw client that speaks bytes and reads whole replies, optionally over TLS.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/http.h"

struct ssl_st;
struct ssl_ctx_st;

namespace tolvo::http::testing {

// reply is one parsed response; headers keep the first value of each name as sent.
struct reply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

class client {
public:
    static client dial(int port);
    // dialTLS connects and completes a TLS handshake with ctx; false when it fails.
    static std::optional<client> dialTLS(int port, ssl_ctx_st* ctx);
    client(client&& other) noexcept;
    ~client();
    void send(std::string_view bytes);
    // read parses one reply (headOnly: the reply to HEAD) within 5 seconds; status 0
    // when the connection ended first.
    reply read(bool headOnly = false);
    // waitClosed discards input until the server closes, false when d passes first.
    bool waitClosed(std::chrono::milliseconds d);
    void closeNow();
    int localPort() const;
    ssl_st* session() const { return ssl; }
    int fd = -1;

private:
    client() = default;
    long recvSome(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);
    bool fill(std::size_t want, std::chrono::steady_clock::time_point deadline);
    std::string pending;
    ssl_st* ssl = nullptr;
};

// tcpPair is a connected pair of loopback TCP sockets: the server's end and the client's.
struct tcpPair {
    tcpPair();
    ~tcpPair();
    tcpPair(const tcpPair&) = delete;
    tcpPair& operator=(const tcpPair&) = delete;
    int server = -1, client = -1;
};

// testServer serves handler on 127.0.0.1 with a free port until destroyed.
class testServer {
public:
    explicit testServer(Handler& h, serverSettings s = {});
    ~testServer();
    int port() const { return boundPort; }
    // waitServed waits for serve to return and gives its error.
    error waitServed();
    std::unique_ptr<listener> l;
    std::unique_ptr<server> srv;

private:
    int boundPort = 0;
    std::thread serving;
    error served;
};

}  // namespace tolvo::http::testing
