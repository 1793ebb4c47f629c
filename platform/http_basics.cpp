// The parts of the HTTP layer that need no sockets: headers, in-memory requests and
// replies, credentials and query parameters.
#include "platform/codec.h"
#include "platform/http.h"
#include "platform/text.h"

#include <algorithm>

namespace tolvo::http {

std::string canonicalName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (auto& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
        upper = c == '-';
    }
    return out;
}

// Stored names are canonical, and two names have the same canonical form exactly when
// they are equal but for ASCII case: so a lookup compares without building one.
std::string_view header::get(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (text::equalASCIIFold(k, name)) return v;
    return {};
}

std::vector<std::string> header::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields)
        if (text::equalASCIIFold(k, name)) out.push_back(v);
    return out;
}

bool header::has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return text::equalASCIIFold(f.first, name); });
}

void header::set(std::string_view name, std::string_view value) {
    del(name);
    add(name, value);
}

void header::add(std::string_view name, std::string_view value) {
    if (fields.empty()) fields.reserve(16);   // a request's or a reply's usual count, in one allocation
    fields.emplace_back(canonicalName(name), std::string(value));
}

void header::del(std::string_view name) {
    std::erase_if(fields, [&](const auto& f) { return text::equalASCIIFold(f.first, name); });
}

result<urlRef> parseURLRef(std::string_view text) {
    urlRef u;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return {{}, errInvalid};
    auto hash = text.find('#');
    if (auto q = text.find('?'); q < hash) u.hasQuery = q + 1 < text.size();
    if (hash != std::string_view::npos) {
        u.hasFragment = hash + 1 < text.size();
        text = text.substr(0, hash);
    }
    if (auto q = text.find('?'); q != std::string_view::npos) text = text.substr(0, q);
    // A scheme is letters, digits, "+", "-" and "." before the first ":", starting with a letter.
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
        if (c == ':') {
            if (i == 0) return {{}, errInvalid};
            for (char ch : text.substr(0, i)) u.scheme += text::lowerASCII(ch);
            text = text.substr(i + 1);
        }
        break;
    }
    if (text.starts_with("//")) {
        u.hasAuthority = true;
        text.remove_prefix(2);
        auto slash = text.find('/');
        auto authority = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            u.hasUserinfo = true;
            authority = authority.substr(at + 1);
        }
        if (text::percentDecode(authority, false).err) return {{}, errInvalid};
        u.host = std::string(authority);
    }
    auto [path, perr] = text::percentDecode(text, false);
    if (perr) return {{}, errInvalid};
    u.path = std::move(path);
    return {std::move(u), {}};
}

request makeRequest(std::string method, std::string target, std::string body) {
    request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    std::string_view rawPath = std::string_view(r.target).substr(0, q);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    auto [decoded, err] = text::percentDecode(rawPath, false);
    r.path = err ? std::string(rawPath) : decoded;
    r.host = "example.com";
    r.headers.set("Host", r.host);
    r.remoteAddr = "192.0.2.1:1234";
    r.contentLength = std::int64_t(body.size());
    r.ownedBody = std::make_shared<stringReader>(std::move(body));
    r.body = r.ownedBody.get();
    return r;
}

namespace {

// parseQuery keeps the pairs in order; a pair with a bad escape or a ";" is skipped,
// as the common URL libraries do.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (part.empty() || part.find(';') != std::string_view::npos) continue;
        auto eq = part.find('=');
        auto k = text::percentDecode(part.substr(0, eq), true);
        auto v = text::percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
        if (k.err || v.err) continue;
        out.emplace_back(std::move(k.value), std::move(v.value));
    }
    return out;
}

}  // namespace

std::string queryValue(const request& r, std::string_view name) {
    for (auto& [k, v] : parseQuery(r.rawQuery))
        if (k == name) return v;
    return {};
}

bool hasQuery(const request& r, std::string_view name) {
    for (auto& [k, v] : parseQuery(r.rawQuery))
        if (k == name) return true;
    return false;
}

basicAuth basicCredentials(const request& r) {
    constexpr std::string_view prefix = "Basic ";
    auto auth = r.headers.get("Authorization");
    if (auth.size() < prefix.size() || !text::equalASCIIFold(auth.substr(0, prefix.size()), prefix)) return {};
    auto [decoded, err] = codec::unbase64(auth.substr(prefix.size()));
    if (err) return {};
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return {};
    return {decoded.substr(0, colon), decoded.substr(colon + 1), true};
}

error responseController::setReadDeadline(clock::time_point t) {
    for (auto cur = w; cur; cur = cur->Unwrap()) {
        auto err = cur->SetReadDeadline(t);
        if (!err.is(errNotSupported)) return err;
    }
    return errNotSupported;
}

error responseController::setWriteDeadline(clock::time_point t) {
    for (auto cur = w; cur; cur = cur->Unwrap()) {
        auto err = cur->SetWriteDeadline(t);
        if (!err.is(errNotSupported)) return err;
    }
    return errNotSupported;
}

error responseController::abort() {
    for (auto cur = w; cur; cur = cur->Unwrap()) {
        auto err = cur->Abort();
        if (!err.is(errNotSupported)) return err;
    }
    return errNotSupported;
}

void plainError(ResponseWriter& w, int status, std::string_view message) {
    auto& h = w.Header();
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body(message);
    body += '\n';
    writeString(w, body);
}

int troubleStatus(const error& err, int otherwise) {
    switch (err.kind()) {
    case errKind::exhausted: return 503;
    case errKind::io: return 500;
    case errKind::full: return 507;
    default: return otherwise;
    }
}

void troubleError(ResponseWriter& w, int status, std::string_view message) {
    if (status == 503) w.Header().set("Retry-After", "2");
    plainError(w, status, message);
}

std::string_view statusText(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
    }
}

void recorder::WriteHeader(int code) {
    if (wroteHeader) return;
    wroteHeader = true;
    status = code;
}

ioResult recorder::Write(std::span<const char> buf) {
    if (!wroteHeader) WriteHeader(200);
    body.append(buf.data(), buf.size());
    return {buf.size(), {}};
}

error recorder::Abort() {
    aborted = true;
    return {};
}

}  // namespace tolvo::http
