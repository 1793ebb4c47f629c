#include "service.h"

#include "analysis.h"
#include "media.h"
#include "platform/codec.h"
#include "storage.h"

namespace tolvo {

service::service() = default;
service::~service() = default;

credentialDigest digest(std::string_view user, std::string_view password) {
    std::string joined(user);
    joined += ':';
    joined += password;
    return codec::sha256(joined);
}

std::unique_ptr<service> newService(const storage& store, std::string_view user, std::string_view password) {
    auto s = std::make_unique<service>();
    s->storage = &store;
    s->credential = digest(user, password);
    return s;
}

bool service::available() const { return storage->available(); }

void service::attachAnalysis(std::unique_ptr<mediaAnalysis> engine) { media = std::move(engine); }

result<std::string> requestPath(std::string_view p) {
    constexpr std::string_view prefix = "/dav/";
    if (p.size() < prefix.size() || !p.starts_with(prefix)) return {{}, errInvalid};
    std::string rooted = "/";
    rooted += p.substr(prefix.size());
    return diskPath(rooted);
}

bool overlaps(std::string_view a, std::string_view b) {
    auto beneath = [](std::string_view x, std::string_view y) {
        return x.size() > y.size() && x.starts_with(y) && x[y.size()] == '/';
    };
    return a == "." || b == "." || a == b || beneath(a, b) || beneath(b, a);
}

std::string remoteHost(std::string_view addr) {
    if (addr.starts_with('[')) {
        auto close = addr.find("]:");
        if (close != std::string_view::npos && addr.find(']', close + 1) == std::string_view::npos)
            return std::string(addr.substr(1, close - 1));
        return std::string(addr);
    }
    auto colon = addr.find(':');
    if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
        return std::string(addr);
    return std::string(addr.substr(0, colon));
}

bool service::reserve(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu);
    for (const auto& p : keys)
        for (const auto& k : writes)
            if (overlaps(p, k)) return false;
    writes.insert(keys.begin(), keys.end());
    return true;
}

void service::release(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu);
    for (const auto& k : keys)
        if (auto it = writes.find(k); it != writes.end()) writes.erase(it);
}

namespace {

// idleBody and idleWriter push both deadlines of the request 60 seconds ahead on
// every read and write, so only a silent client times out, however long the transfer.
class idleBody final : public Reader {
public:
    idleBody(Reader& body, http::responseController& control) : body(&body), control(&control) {}
    ioResult Read(std::span<char> buf) override {
        auto t = clock::now() + idleDeadline;
        control->setReadDeadline(t);
        control->setWriteDeadline(t);
        return body->Read(buf);
    }

private:
    Reader* body;                        // borrowed
    http::responseController* control;   // borrowed
};

class idleWriter final : public http::ResponseWriter {
public:
    idleWriter(http::ResponseWriter& w, http::responseController& control) : w(&w), control(&control) {}
    http::header& Header() override { return w->Header(); }
    void WriteHeader(int status) override { w->WriteHeader(status); }
    ioResult Write(std::span<const char> buf) override {
        auto t = clock::now() + idleDeadline;
        control->setReadDeadline(t);
        control->setWriteDeadline(t);
        return w->Write(buf);
    }
    http::ResponseWriter* Unwrap() override { return w; }

private:
    http::ResponseWriter* w;             // borrowed
    http::responseController* control;   // borrowed
};

// clearDeadlines runs last at the end of every request.
struct clearDeadlines {
    http::responseController& control;
    ~clearDeadlines() {
        control.setReadDeadline(clock::time_point::max());
        control.setWriteDeadline(clock::time_point::max());
    }
};

template <class Semaphore>
class slot {
public:
    explicit slot(Semaphore& s) : sem(&s), held(s.try_acquire()) {}
    ~slot() {
        if (held) sem->release();
    }
    explicit operator bool() const { return held; }
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;

private:
    Semaphore* sem;
    bool held;
};

}  // namespace

bool service::authenticate(http::ResponseWriter& w, const http::request& r) {
    std::lock_guard lock(mu);
    auto host = remoteHost(r.remoteAddr);
    auto t = now();
    attempts record;
    if (auto it = failures.find(host); it != failures.end()) record = it->second;
    if (record.until < t) record = {0, t + failureWindow};
    if (record.count >= maxFailures) {
        w.Header().set("Retry-After", "60");
        http::plainError(w, 429, "Too many authentication attempts");
        return false;
    }
    auto creds = http::basicCredentials(r);
    auto got = digest(creds.user, creds.password);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < got.size(); i++) diff |= std::uint8_t(got[i] ^ credential[i]);
    if (creds.present && diff == 0) return true;
    if (failures.size() >= maxFailureHosts) {
        std::erase_if(failures, [&](const auto& f) { return f.second.until < t; });
        if (failures.size() >= maxFailureHosts) {
            http::plainError(w, 429, "Too many authentication attempts");
            return false;
        }
    }
    failures[host] = {record.count + 1, record.until};
    w.Header().set("WWW-Authenticate", "Basic realm=\"Tolvo Server\", charset=\"UTF-8\"");
    http::plainError(w, 401, "Authentication required");
    return false;
}

void service::ServeHTTP(http::ResponseWriter& rawWriter, http::request& r) {
    http::responseController control(rawWriter);
    auto start = clock::now() + idleDeadline;
    control.setReadDeadline(start);
    control.setWriteDeadline(start);
    clearDeadlines clearer{control};
    idleBody body(*r.body, control);
    r.body = &body;
    idleWriter w(rawWriter, control);

    auto& h = w.Header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Content-Security-Policy", "default-src 'none'; sandbox");
    h.set("Cache-Control", "private, no-store");
    if (!authenticate(w, r)) return;

    if (r.path.starts_with(mediaPrefix)) {
        slot held(mediaSlots);
        if (!held) {
            h.set("Retry-After", "2");
            return http::plainError(w, 503, "Media service is busy");
        }
        if (!available()) return http::plainError(w, 503, "Hosted storage is unavailable");
        return serveMedia(w, r);
    }
    slot held(slots);
    if (!held) return http::plainError(w, 503, "Server is busy");
    if (!available()) return http::plainError(w, 503, "Hosted storage is unavailable");
    auto [source, err] = requestPath(r.path);
    if (err) return http::plainError(w, 400, "Invalid WebDAV path");
    serveDAV(w, r, source);
}

void service::serveMedia(http::ResponseWriter& w, http::request& r) { tolvo::serveMedia(*this, w, r); }

void service::serveDAV(http::ResponseWriter& w, http::request& r, const std::string& source) {
    (void)r;
    (void)source;
    http::plainError(w, 501, "WebDAV is not available");
}

}  // namespace tolvo
