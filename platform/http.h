#pragma once
// HTTP/1.1 in the blocking style of the program: each connection is a task on one of a
// few loop threads, and the handler reads the body and writes the reply through small
// interfaces as if it had a thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tolvo::tls {
struct keyPair;
}

namespace tolvo::http {

// canonicalName capitalises each hyphen-separated word: "content-type" -> "Content-Type".
std::string canonicalName(std::string_view name);

// header keeps names in canonical form and the values of each name in order.
class header {
public:
    // get returns the first value, or "" when the name is absent.
    std::string_view get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string_view name, std::string_view value);   // replaces all values
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& items() const { return fields; }
    void clear() { fields.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> fields;   // canonical names
};

// request is what a handler sees. body is never null; the server owns it, and a
// handler may point it at a wrapper of its own for the rest of the request.
struct request {
    std::string method;
    std::string target;        // the request-target as sent
    std::string path;          // percent-decoded path of target
    std::string rawQuery;      // after "?", undecoded
    header headers;
    std::string host;          // Host header (or the authority of an absolute target)
    std::string remoteAddr;    // "ip:port"; "[ip6]:port" for IPv6
    bool tls = false;
    std::int64_t contentLength = -1;   // -1: unknown (chunked); 0 for no body
    Reader* body = nullptr;
    std::shared_ptr<Reader> ownedBody;   // set by makeRequest
    context ctx;               // ends when the client goes away or the server cuts it
};

// makeRequest builds an in-memory request (no deadline, remote address
// "192.0.2.1:1234") for the readiness probe and for tests.
request makeRequest(std::string method, std::string target, std::string body = "");

// queryValue returns the first value of a percent-decoded query parameter, "" if none.
std::string queryValue(const request& r, std::string_view name);
bool hasQuery(const request& r, std::string_view name);

struct basicAuth {
    std::string user;
    std::string password;
    bool present = false;   // false when Authorization is missing or not well-formed Basic
};
basicAuth basicCredentials(const request& r);

// urlRef is a parsed URL reference (RFC 3986): scheme lower-cased, host with its port
// as sent (escapes checked, not decoded, so it compares with a Host header), path
// percent-decoded. A "?" or "#" that ends the text sets no query or fragment; a "?"
// followed by a "#" is a query.
struct urlRef {
    std::string scheme;
    bool hasAuthority = false;   // "//" came, with or without a host after it
    bool hasUserinfo = false;
    std::string host;
    std::string path;
    bool hasQuery = false;
    bool hasFragment = false;
};
// parseURLRef is the one URL parser of the server. It fails with the invalid-argument
// error on a bad escape, a control character or a malformed scheme.
result<urlRef> parseURLRef(std::string_view text);

inline const error errNotSupported = newError("feature not supported");
// Errors of the connection as a handler sees them through the body and the writer.
inline const error errTimeout = newError("i/o timeout");
inline const error errUnexpectedEOF = newError("unexpected EOF");
inline const error errBodyNotAllowed = newError("http: request method or response status code does not allow body");
inline const error errContentLength = newError("http: wrote more than the declared Content-Length");

// ResponseWriter collects the reply. The first Write sends the header with status 200
// unless WriteHeader came first; later WriteHeader calls are ignored.
class ResponseWriter : public Writer {
public:
    virtual header& Header() = 0;
    virtual void WriteHeader(int status) = 0;
    ioResult Write(std::span<const char> buf) override = 0;
    // Deadlines of the connection (the response controller); a writer without them
    // returns errNotSupported and Unwrap tells where to look further.
    // A read or write past its deadline fails with errTimeout.
    virtual error SetReadDeadline(clock::time_point) { return errNotSupported; }
    virtual error SetWriteDeadline(clock::time_point) { return errNotSupported; }
    // Abort leaves the reply unfinished: once the handler returns, the connection closes
    // without the end of the body (a chunked body's last chunk), so that a client cannot
    // take the part it got for the whole reply.
    virtual error Abort() { return errNotSupported; }
    virtual ResponseWriter* Unwrap() { return nullptr; }
};

// responseController finds the deadline support of a writer through its Unwrap chain.
// clock::time_point::max() clears a deadline.
class responseController {
public:
    explicit responseController(ResponseWriter& w) : w(&w) {}
    error setReadDeadline(clock::time_point t);
    error setWriteDeadline(clock::time_point t);
    error abort();

private:
    ResponseWriter* w;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void ServeHTTP(ResponseWriter& w, request& r) = 0;
    // quick tells, from the header alone, that ServeHTTP will wait on nothing but its
    // connection: no flush, no lock that a flush or another request holds for long, no
    // other process, no long copy (a handler may still move such a step off the loop
    // with blocking). A quick request runs on its connection's loop; any other on a
    // blocking thread, so that it holds up no other connection.
    virtual bool quick(const request&) const { return false; }
};

// plainError writes the plain-text error reply: drops Content-Length, sets
// "Content-Type" "text/plain; charset=utf-8" and "X-Content-Type-Options" "nosniff",
// writes status and then message + "\n".
void plainError(ResponseWriter& w, int status, std::string_view message);

// troubleStatus is the one table of replies for the server's own trouble, whatever the
// method or API: descriptors or memory exhausted 503, an input/output error 500, a full
// disk or quota 507 (RFC 4918 section 11.5). Any other error says something about the
// request and gets otherwise, the status its caller gives it.
int troubleStatus(const error& err, int otherwise = 0);

// troubleError is plainError for a status of troubleStatus; a 503 also carries
// "Retry-After", since exhaustion passes.
void troubleError(ResponseWriter& w, int status, std::string_view message);

// statusText is the reason phrase of a status ("Not Found"), "" when unknown.
std::string_view statusText(int status);

// recorder is the in-memory response writer: status 200 until something sets it.
class recorder final : public ResponseWriter {
public:
    int status = 200;
    header headers;
    std::string body;
    bool wroteHeader = false;
    bool aborted = false;
    header& Header() override { return headers; }
    void WriteHeader(int code) override;
    ioResult Write(std::span<const char> buf) override;
    error Abort() override;
};

enum class connState { newConn, active, idle, closed, hijacked };

// listener is a bound, listening TCP socket over IPv4.
class listener {
public:
    ~listener();
    // listenTCP4 binds "address:port" (address dotted IPv4 or IPv4-mapped IPv6) with
    // SO_REUSEADDR; port 0 takes a free port. Errors read like
    // "listen tcp4 127.0.0.1:80: bind: Address already in use"; a text that is no
    // IPv4 address is the invalid-argument kind.
    static result<std::unique_ptr<listener>> listenTCP4(const std::string& address, int port);
    int port() const;
    // close releases the port; a serve blocked on the listener returns.
    void close();
    int fd() const { return sock; }

private:
    int sock = -1;
    std::atomic<bool> closed{false};
};

// serverSettings: readHeaderTimeout bounds the TLS handshake and the header of a
// new connection from its accept, and a later header from its first byte;
// idleTimeout closes a kept-alive connection without a new request; a header over
// maxHeaderBytes gets 431 and the connection closes. connStateHook runs on server
// threads: newConn at accept (before any TLS handshake), active when a request
// starts, idle between requests, closed once the socket is closed.
struct serverSettings {
    Handler* handler = nullptr;                         // borrowed
    std::chrono::milliseconds readHeaderTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::size_t maxHeaderBytes = 32768;
    std::function<void(connState)> connStateHook;       // may be empty
    std::shared_ptr<const tls::keyPair> tls;             // empty: plain HTTP
    // At this many open descriptors of the server's own (its loops' and its
    // connections') accepting pauses until a connection closes; 0: no bound but the
    // descriptors'.
    std::int64_t maxConnections = 0;
    // Threads that run connections; 0: one for every two cores.
    std::size_t loops = 0;
};

inline const error errServerClosed = newError("http: Server closed");

// server serves listeners with connections as tasks on its loops: each connection
// belongs to one loop. A new connection waits there, parked without a task, until its
// client sends its first bytes (over TLS its whole hello; the header timeout closes it);
// its handshake and requests run as a task on the loop; a connection idle for a second
// between requests, or slow to go on with its handshake or first request, is parked
// again until its next bytes arrive or its timeout closes it. A request that is not
// quick runs on one of a bounded set of blocking threads, while its loop watches for
// its client going away, which ends the request's context once its body is read. When
// settings.maxConnections is reached, accepting waits for a close.
// Deadlines set through the response controller bound every later socket call of
// that request and are set from the handler's own thread. Nothing here throws;
// a handler that throws loses its connection.
class server {
public:
    explicit server(serverSettings settings);
    ~server();   // closes
    // serve accepts until shutdown or close (then errServerClosed) or an accept failure;
    // it also fails at once when the TLS key pair could not be installed.
    error serve(listener& l);
    // shutdown stops accepting, closes idle connections and waits for active ones until
    // deadline; errDeadlineExceeded when some were still active.
    error shutdown(clock::time_point deadline);
    // close cuts every connection at once and ends every request context.
    void close();

    struct impl;

private:
    std::unique_ptr<impl> p;
};

}  // namespace tolvo::http
