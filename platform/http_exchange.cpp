// One request and its reply on a connection: reading and checking the header with
// Beast's parser, the request body, the reply's header and body (Content-Length,
// chunked or to the close), and the requests of a connection in turn.
#include "platform/http_internal.h"
#include "platform/text.h"

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

namespace tolvo::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t smallBodyBytes = 4096;            // a reply this short gets Content-Length
constexpr std::int64_t maxDrainBytes = 256 * 1024;       // unread body we discard to keep the connection
constexpr auto lingerBeforePark = std::chrono::milliseconds(1000);
// A TLS session keeps its buffers this long for a client's next request.
constexpr auto keepTLSBuffers = std::chrono::milliseconds(2);
constexpr auto closeLinger = std::chrono::milliseconds(500);
// A new connection's task waits this long for its client's next handshake bytes or
// first request, then parks it: a client slow to go on costs no task.
constexpr auto newConnLinger = std::chrono::milliseconds(200);

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto part = text::trimOWS(list.substr(0, comma));
        if (text::equalASCIIFold(part, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// httpDate formats t once a second per thread: every reply carries the date.
const std::string& httpDate(std::time_t t) {
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    if (t == formatted) return text;
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    formatted = t;
    return text;
}

// A header value must not end the header line early (response splitting).
std::string cleanFieldValue(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::optional<std::int64_t> parseLength(std::string_view v) {
    if (v.empty() || v.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

struct exchange;

// bodyReader streams the request body out of the Beast parser.
class bodyReader final : public Reader {
public:
    explicit bodyReader(exchange& x) : x(&x) {}
    ioResult Read(std::span<char> buf) override;

private:
    exchange* x;
};

// replyWriter is the ResponseWriter of one request.
class replyWriter final : public ResponseWriter {
public:
    explicit replyWriter(exchange& x) : x(&x) {}
    header& Header() override { return headers; }
    void WriteHeader(int status) override;
    ioResult Write(std::span<const char> buf) override;
    error SetReadDeadline(clock::time_point t) override;
    error SetWriteDeadline(clock::time_point t) override;
    error Abort() override;

    header headers;
    header sent;                   // snapshot taken by WriteHeader
    int status = 0;                // 0 until WriteHeader
    bool committed = false;        // the header went out
    bool chunked = false;
    std::int64_t declared = -1;    // Content-Length the handler set
    std::int64_t written = 0;
    std::string pending;           // the start of the body while uncommitted
    error failed;                  // first write error; the connection closes
    bool aborted = false;          // the handler left the reply unfinished

private:
    exchange* x;
};

// exchange is one request and its reply on a connection.
struct exchange {
    server::impl& srv;
    conn& c;
    connStream stream;
    bhttp::request_parser<bhttp::buffer_body> parser;
    request req;
    bodyReader body{*this};
    replyWriter w{*this};
    bool head = false;
    bool http10 = false;
    bool expectContinue = false;   // the client waits for "100 Continue"
    bool sentContinue = false;
    bool bodyDone = false;
    std::optional<std::uint64_t> direct;   // body bytes left to read past the parser
    bool closeAfter = false;
    error bodyErr;                 // sticky: a broken body ends the connection

    exchange(server::impl& s, conn& cn) : srv(s), c(cn), stream(cn.sock, cn.tls.get()) {}

    error writeRaw(std::string_view data) { return writeAll(std::array{asio::buffer(data)}); }

    template <class Buffers>
    error writeAll(const Buffers& bufs) {
        error_code ec;
        asio::write(stream, bufs, ec);
        return ec ? ioError(ec) : error();
    }

    error commit(std::span<const char> first);
    error sendChunk(std::span<const char> data);
    error finish();
    bool drainBody();
    void markBodyDone();
    static error ioError(const error_code& ec);
};

error exchange::ioError(const error_code& ec) {
    if (ec == asio::error::timed_out) return errTimeout;
    if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
        return errUnexpectedEOF;
    return newError("http: " + ec.message());
}

void exchange::markBodyDone() {
    if (bodyDone) return;
    bodyDone = true;
    canceler cancel;
    {
        std::lock_guard lock(c.mu);
        c.watching = true;
        if (c.peerGone) cancel = c.cancelRequest;
    }
    cancel();
}

ioResult bodyReader::Read(std::span<char> buf) {
    auto& e = *x;
    if (e.bodyDone) return {0, errEOF};
    if (e.bodyErr) return {0, e.bodyErr};
    if (buf.empty()) return {0, {}};
    if (e.expectContinue && !e.sentContinue) {
        e.sentContinue = true;
        if (!e.w.committed) {
            if (auto err = e.writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
                e.bodyErr = err;
                return {0, err};
            }
        }
    }
    // Once the parser holds no buffered bytes of a Content-Length body, the rest goes
    // from the stream straight into the caller's buffer: one copy fewer per byte.
    if (!e.direct && e.parser.is_header_done() && !e.parser.chunked() && e.c.buf.size() == 0)
        if (auto left = e.parser.content_length_remaining(); left && *left > 0) e.direct = *left;
    if (e.direct) {
        error_code ec;
        auto want = std::size_t(std::min<std::uint64_t>(buf.size(), *e.direct));
        std::size_t n = e.stream.read_some(asio::buffer(buf.data(), want), ec);
        *e.direct -= n;
        if (ec && !(ec == asio::error::eof && *e.direct == 0)) {
            e.bodyErr = exchange::ioError(ec);
            return {n, e.bodyErr};
        }
        if (*e.direct == 0) e.markBodyDone();
        if (n > 0) return {n, {}};
        if (e.bodyDone) return {0, errEOF};
        e.bodyErr = newError("http: request body makes no progress");
        return {0, e.bodyErr};
    }
    auto& b = e.parser.get().body();
    for (int spins = 0; spins < 1 << 20; spins++) {
        b.data = buf.data();
        b.size = buf.size();
        error_code ec;
        bhttp::read_some(e.stream, e.c.buf, e.parser, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t n = buf.size() - b.size;
        b.data = nullptr;
        b.size = 0;
        if (ec) {
            e.bodyErr = exchange::ioError(ec);
            return {n, e.bodyErr};
        }
        if (e.parser.is_done()) e.markBodyDone();
        if (n > 0) return {n, {}};
        if (e.bodyDone) return {0, errEOF};
    }
    e.bodyErr = newError("http: request body makes no progress");
    return {0, e.bodyErr};
}

void replyWriter::WriteHeader(int code) {
    if (status != 0) return;
    if (code >= 100 && code < 200 && code != 101) {
        // An interim reply goes out at once and does not end the header phase.
        std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(statusText(code)) + "\r\n";
        for (auto& [k, v] : headers.items())
            if (validFieldName(k)) out += k + ": " + cleanFieldValue(v) + "\r\n";
        out += "\r\n";
        if (!failed) failed = x->writeRaw(out);
        return;
    }
    if (code < 100 || code > 999) code = 500;
    status = code;
    sent = headers;
    if (auto cl = sent.get("Content-Length"); !cl.empty()) {
        auto n = parseLength(cl);
        if (n) declared = *n;
        else sent.del("Content-Length");
    }
}

ioResult replyWriter::Write(std::span<const char> buf) {
    if (status == 0) WriteHeader(200);
    if (buf.empty()) return {0, failed};
    if (!bodyAllowed(status)) return {0, errBodyNotAllowed};
    if (failed) return {0, failed};
    if (declared >= 0 && written + std::int64_t(buf.size()) > declared) return {0, errContentLength};
    written += std::int64_t(buf.size());
    if (x->head) return {buf.size(), {}};
    if (!committed && pending.size() + buf.size() <= smallBodyBytes) {
        pending.append(buf.data(), buf.size());
        return {buf.size(), {}};
    }
    if (!committed) {
        if (auto err = x->commit(buf)) {
            failed = err;
            return {0, err};
        }
        return {buf.size(), {}};
    }
    if (auto err = x->sendChunk(buf)) {
        failed = err;
        return {0, err};
    }
    return {buf.size(), {}};
}

error replyWriter::SetReadDeadline(clock::time_point t) {
    x->c.sock.readDeadline = t;
    return {};
}

error replyWriter::SetWriteDeadline(clock::time_point t) {
    x->c.sock.writeDeadline = t;
    return {};
}

error replyWriter::Abort() {
    aborted = true;
    return {};
}

// reasonPhrase is the status line's text: the server's own, else the registry's name.
std::string_view reasonPhrase(int status) {
    if (auto text = statusText(status); !text.empty()) return text;
    return bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
}

// appendField writes one header line. A value must not end the line early (response
// splitting), so CR, LF and NUL become spaces; blanks around it go.
void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ");
    auto at = out.size();
    out.append(value);
    for (auto i = at; i < out.size(); i++)
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (out.size() > at && blank(out.back())) out.pop_back();
    auto lead = at;
    while (lead < out.size() && blank(out[lead])) lead++;
    out.erase(at, lead - at);
    out.append("\r\n");
}

// chunkSize is the start of a chunk of n bytes: its size in hex and CRLF.
std::string_view chunkSize(std::size_t n, char (&buf)[24]) {
    char* end = buf + sizeof buf;
    char* p = end;
    *--p = '\n';
    *--p = '\r';
    do {
        *--p = "0123456789abcdef"[n & 0xf];
        n >>= 4;
    } while (n);
    return {p, std::size_t(end - p)};
}

// commit sends the header and then pending and first as the start of the body. The
// header is written here rather than by a serializer: it leaves as one buffer, built
// in place, and the start of the body goes in the same send.
error exchange::commit(std::span<const char> first) {
    w.committed = true;
    bool close = closeAfter;
    bool allowed = bodyAllowed(w.status);
    for (auto& [k, v] : w.sent.items())
        if (k == "Connection" && validFieldName(k) && hasToken(v, "close")) close = true;
    // What the server sets itself replaces the handler's fields of the name and follows
    // them, in this order.
    bool date = !w.sent.has("Date");
    bool dropLength = !allowed && w.status != 304;
    std::optional<std::uint64_t> length;
    if (allowed && w.declared < 0) {
        if (head) {
            if (w.written > 0) length = std::uint64_t(w.written);
        } else if (first.empty()) {
            length = w.pending.size();   // the handler has finished
        } else if (http10) {
            close = true;                // the end of the body is the end of the connection
        } else {
            w.chunked = true;
        }
    }
    std::string_view connection;
    if (close) {
        closeAfter = true;
        connection = "close";
    } else if (http10) {
        connection = "keep-alive";
    }
    std::string out;
    out.reserve(512);
    out.append("HTTP/1.1 ").append(std::to_string(w.status)).append(" ").append(reasonPhrase(w.status)).append("\r\n");
    for (auto& [k, v] : w.sent.items()) {
        if (!validFieldName(k) || k == "Transfer-Encoding") continue;
        if (k == "Content-Length" && (dropLength || length)) continue;
        if (k == "Connection" && !connection.empty()) continue;
        appendField(out, k, v);
    }
    if (date) appendField(out, "Date", httpDate(std::time(nullptr)));
    if (length) appendField(out, "Content-Length", std::to_string(*length));
    if (w.chunked) appendField(out, "Transfer-Encoding", "chunked");
    if (!connection.empty()) appendField(out, "Connection", connection);
    out.append("\r\n");
    // The header leaves together with the start of the body: a short reply is one send
    // (and one TLS record).
    std::string start;
    if (!head && allowed) start = std::move(w.pending);
    w.pending.clear();
    char size[24];
    std::array<asio::const_buffer, 4> bufs{asio::buffer(out), {}, {}, {}};
    if (!start.empty() && w.chunked) {
        bufs[1] = asio::buffer(chunkSize(start.size(), size));
        bufs[2] = asio::buffer(start);
        bufs[3] = asio::buffer("\r\n", 2);
    } else if (!start.empty()) {
        bufs[1] = asio::buffer(start);
    }
    if (auto err = writeAll(bufs)) return err;
    if (head || !allowed) return {};
    return first.empty() ? error() : sendChunk(first);
}

error exchange::sendChunk(std::span<const char> data) {
    if (!w.chunked) return writeAll(std::array{asio::buffer(data.data(), data.size())});
    char size[24];
    return writeAll(std::array{asio::buffer(chunkSize(data.size(), size)), asio::buffer(data.data(), data.size()),
                               asio::buffer("\r\n", 2)});
}

// finish completes the reply after the handler returned.
error exchange::finish() {
    if (w.aborted) {
        closeAfter = true;   // nothing more is sent: the close is the end
        return {};
    }
    if (w.status == 0) w.WriteHeader(200);
    if (!w.committed) {
        if (!bodyDone && !drainBody()) closeAfter = true;
        if (w.failed) return w.failed;
        if (auto err = commit({})) return err;
    } else if (!bodyDone && !drainBody()) {
        closeAfter = true;
    }
    if (w.failed) return w.failed;
    if (w.chunked && !head) {
        if (auto err = writeRaw("0\r\n\r\n")) return err;
    }
    // A reply shorter than its declared length can only be ended by closing.
    if (w.declared >= 0 && w.written < w.declared && !head && bodyAllowed(w.status)) closeAfter = true;
    return {};
}

// drainBody discards what is left of a small request body so that the connection
// can carry the next request; false when it cannot.
bool exchange::drainBody() {
    if (bodyErr) return false;
    if (expectContinue && !sentContinue) return false;   // the client may never send it
    c.sock.readDeadline = clock::now() + srv.settings.readHeaderTimeout;
    char scratch[16384];
    std::int64_t total = 0;
    while (total <= maxDrainBytes) {
        auto r = body.Read(scratch);
        total += std::int64_t(r.n);
        if (r.err.is(errEOF)) return total <= maxDrainBytes;
        if (r.err) return false;
    }
    return false;
}

// validHost accepts what RFC 3986 allows in a host and port (RFC 9112 section 3.2);
// empty is a valid Host value.
bool validHost(std::string_view h) {
    constexpr std::string_view marks = "-._~!$&'()*+,;=%:[]";
    for (char ch : h) {
        bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum && marks.find(ch) == std::string_view::npos) return false;
    }
    return true;
}

// parseTarget fills method-independent URL fields; false for a target the server
// must refuse (RFC 9112 section 3.2).
bool parseTarget(request& r) {
    std::string_view t = r.target;
    if (t == "*") {
        if (r.method != "OPTIONS") return false;
        r.path = "*";
        return true;
    }
    if (t.empty() || t.find('#') != std::string_view::npos) return false;
    if (t.front() != '/') {
        auto colon = t.find("://");
        if (colon == std::string_view::npos) return false;
        auto scheme = t.substr(0, colon);
        if (!text::equalASCIIFold(scheme, "http") && !text::equalASCIIFold(scheme, "https")) return false;
        t.remove_prefix(colon + 3);
        auto end = t.find_first_of("/?");
        auto authority = t.substr(0, end);
        if (authority.empty() || !validHost(authority)) return false;
        r.host = std::string(authority);
        t = end == std::string_view::npos ? std::string_view() : t.substr(end);
    }
    auto q = t.find('?');
    auto rawPath = t.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
    if (rawPath.empty()) rawPath = "/";
    if (rawPath.front() != '/') return false;
    auto [decoded, err] = text::percentDecode(rawPath, false);
    if (err) return false;
    r.path = std::move(decoded);
    return true;
}

// refuse answers a request the server itself rejects and ends the connection.
void refuse(exchange& x, int status, std::string_view message) {
    std::string body = std::string(message) + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Connection: close\r\nDate: " + httpDate(std::time(nullptr)) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    x.c.sock.writeDeadline = clock::now() + x.srv.settings.readHeaderTimeout;
    x.writeRaw(out);
}

// readMore reads what the stream has into the connection buffer; false on failure.
bool readMore(server::impl& srv, conn& c) {
    c.sock.readDeadline = (c.fresh ? c.accepted : clock::now()) + srv.settings.readHeaderTimeout;
    error_code ec;
    auto n = connStream(c.sock, c.tls.get()).read_some(c.buf.prepare(16384), ec);
    c.buf.commit(n);
    return n > 0;
}

// awaitRequest waits for the first bytes of the next request: a new connection
// within the header timeout, a kept-alive one within the idle timeout, parked
// after a short while so that an idle connection holds no task.
nextStep awaitRequest(server::impl& srv, conn& c) {
    if (c.buf.size() > 0) return nextStep::serve;
    // Decrypted or undecrypted bytes may already wait inside the TLS session.
    if (c.tls && c.tls->pending()) return readMore(srv, c) ? nextStep::serve : nextStep::close;
    if (c.fresh) {
        // Over TLS the handshake may end before the request begins.
        auto deadline = c.accepted + srv.settings.readHeaderTimeout;
        if (!c.sock.awaitInput(std::min(deadline, clock::now() + newConnLinger))) {
            if (clock::now() >= deadline) return nextStep::close;
            c.idleDeadline = deadline;
            if (c.tls) c.tls->releaseBuffers();
            return nextStep::park;
        }
        return readMore(srv, c) ? nextStep::serve : nextStep::close;
    }
    auto idleDeadline = c.idleDeadline;
    // A kept-alive client may stay silent for long: between requests the session holds
    // no buffers, and the next request takes them again from the allocator. One that
    // goes on at once finds them still there.
    if (c.tls) {
        if (c.sock.awaitInput(std::min(idleDeadline, clock::now() + keepTLSBuffers)))
            return readMore(srv, c) ? nextStep::serve : nextStep::close;
        c.tls->releaseBuffers();
    }
    auto wakeAt = std::min(idleDeadline, clock::now() + lingerBeforePark);
    if (!c.sock.awaitInput(wakeAt)) return clock::now() >= idleDeadline ? nextStep::close : nextStep::park;
    return readMore(srv, c) ? nextStep::serve : nextStep::close;
}

error_code readRequestHeader(server::impl& srv, exchange& x) {
    auto& c = x.c;
    x.parser.header_limit(std::uint32_t(std::min<std::size_t>(srv.settings.maxHeaderBytes, UINT32_MAX)));
    x.parser.body_limit(boost::none);
    c.sock.readDeadline = (c.fresh ? c.accepted : clock::now()) + srv.settings.readHeaderTimeout;
    c.fresh = false;
    c.buf.max_size(srv.settings.maxHeaderBytes + 65536);
    error_code ec;
    bhttp::read_header(x.stream, c.buf, x.parser, ec);
    return ec;
}

// fillRequest copies the parsed header into the request; a status to refuse with, or 0.
int fillRequest(exchange& x, std::string& why) {
    auto& m = x.parser.get();
    auto& r = x.req;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    for (auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    x.http10 = m.version() < 11;
    x.head = r.method == "HEAD";
    if (m.version() / 10 != 1) {
        why = "Unsupported HTTP version";
        return 505;
    }
    auto hosts = r.headers.values("Host");
    if (hosts.size() > 1 || (hosts.empty() && !x.http10) || (!hosts.empty() && !validHost(hosts.front()))) {
        why = "Missing, repeated or invalid Host header";
        return 400;
    }
    r.host = hosts.empty() ? "" : hosts.front();
    if (!parseTarget(r)) {
        why = "Invalid request target";
        return 400;
    }
    auto te = r.headers.get("Transfer-Encoding");
    if (r.headers.has("Transfer-Encoding") && !text::equalASCIIFold(te, "chunked")) {
        why = "Unsupported transfer encoding";
        return 501;
    }
    r.contentLength = x.parser.chunked() ? -1 : std::int64_t(x.parser.content_length().value_or(0));
    x.expectContinue = !x.http10 && hasToken(r.headers.get("Expect"), "100-continue") && !x.parser.is_done();
    if (!m.keep_alive()) x.closeAfter = true;
    r.remoteAddr = x.c.remote;
    r.tls = x.c.tls != nullptr;
    r.body = &x.body;
    return 0;
}

// serveRequest reads and answers one request; false when the connection must close.
bool serveRequest(server::impl& srv, conn& c) {
    auto x = std::make_unique<exchange>(srv, c);
    if (auto ec = readRequestHeader(srv, *x)) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
            refuse(*x, 431, "Request Header Fields Too Large");
        else if (ec == bhttp::error::bad_version)
            refuse(*x, 505, "Unsupported HTTP version");
        else if (ec != asio::error::timed_out && ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message && ec.category() != boost::system::system_category())
            refuse(*x, 400, "Malformed request");
        return false;
    }
    // Only a whole header makes the connection active: a stop closes connections that
    // are still sending one, as it closes idle ones.
    {
        std::lock_guard lock(c.mu);
        if (c.cut) return false;
        c.state = connState::active;
    }
    srv.hook(connState::active);
    std::string why;
    if (int status = fillRequest(*x, why)) {
        refuse(*x, status, why);
        return false;
    }
    // The request's context is its own, not a child of a server-wide one: a stop ends
    // it through the connection, and requests share no lock.
    auto rc = withCancel(background());
    x->req.ctx = rc.ctx;
    c.sock.readDeadline = clock::time_point::max();
    c.sock.writeDeadline = clock::time_point::max();
    bool cut;
    {
        std::lock_guard lock(c.mu);
        c.cancelRequest = rc.cancel;
        cut = c.cut;
    }
    if (cut) rc.cancel();
    if (srv.shuttingDown) x->closeAfter = true;
    if (x->parser.is_done()) x->markBodyDone();
    auto& handler = *srv.settings.handler;
    // Whatever of the request runs on a blocking thread, its loop watches for the client.
    watchClient(c.fd, [&c] { peerClosed(c); });
    if (handler.quick(x->req)) handler.ServeHTTP(x->w, x->req);
    else blocking([&] { handler.ServeHTTP(x->w, x->req); });
    watchClient(-1, {});
    {
        std::lock_guard lock(c.mu);
        c.watching = false;
        c.cancelRequest = {};
    }
    if (srv.shuttingDown) x->closeAfter = true;
    // A client that stops reading must not hold its task forever once the
    // handler is done.
    if (c.sock.writeDeadline == clock::time_point::max()) c.sock.writeDeadline = clock::now() + srv.settings.idleTimeout;
    auto err = x->finish();
    rc.cancel();
    return !err && !x->closeAfter;
}

}  // namespace

void lingerClose(conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    auto until = clock::now() + closeLinger;
    char scratch[16384];
    for (int i = 0; i < 256; i++) {
        if (!c.sock.awaitInput(until)) return;
        error_code ec;
        c.sock.recvSome(scratch, sizeof scratch, false, ec);
        if (ec && ec != asio::error::would_block) return;
    }
}

// serveLoop answers the requests of a connection until it parks or must close.
nextStep server::impl::serveLoop(conn& c, bool& linger) {
    if (ssl && !c.tls) {
        // The session begins once the client has spoken: a silent connection costs none.
        c.tls = std::make_unique<tlsStream>(ssl.get(), c.sock);
        if (!c.tls->valid()) {
            c.tls.reset();
            return nextStep::close;
        }
        c.tls->prime(std::move(c.hello));
        std::string().swap(c.hello);
    }
    if (c.tls && !c.tls->handshakeDone()) {
        c.sock.readDeadline = c.accepted + settings.readHeaderTimeout;
        c.sock.writeDeadline = c.sock.readDeadline;
        error_code ec;
        c.tls->handshake(ec, clock::now() + newConnLinger);
        if (ec == asio::error::would_block) {
            // A client slow to answer the server's flight waits, parked, for the rest of
            // its header timeout.
            c.idleDeadline = c.sock.readDeadline;
            c.tls->releaseBuffers();
            return nextStep::park;
        }
        if (ec) return nextStep::close;
    }
    for (;;) {
        auto step = awaitRequest(*this, c);
        if (step != nextStep::serve) return step;
        if (!serveRequest(*this, c)) {
            std::lock_guard lock(c.mu);
            linger = !c.cut;
            return nextStep::close;
        }
        c.idleDeadline = clock::now() + settings.idleTimeout;
        {
            // A stop that found this connection active sees it idle from here on.
            std::lock_guard lock(c.mu);
            c.state = connState::idle;
            if (shuttingDown) return nextStep::close;
        }
        hook(connState::idle);
    }
}

}  // namespace tolvo::http
