#include "service.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "analysis.h"
#include "media.h"
#include "platform/codec.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "properties.h"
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
    s->files.storage = &store;
    s->lockSystem = webdav::newMemLS();
    s->dav.prefix = "/dav";
    s->dav.fs = &s->files;
    s->dav.locks = s->lockSystem.get();
    s->credential = digest(user, password);
    return s;
}

bool service::available() const { return storage->available(); }

void service::attachAnalysis(std::unique_ptr<mediaAnalysis> engine) {
    media = std::move(engine);
    files.analysis = media.get();
}

result<std::string> requestPath(std::string_view p) {
    constexpr std::string_view prefix = "/dav/";
    if (p.size() < prefix.size() || !p.starts_with(prefix)) return {{}, errInvalid};
    std::string rooted = "/";
    rooted += p.substr(prefix.size());
    return diskPath(rooted);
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
    // Every request of every connection passes here. The digest needs no shared state
    // and a pass or a throttled host only reads the table, so only a failure, which
    // changes it, holds the lock alone.
    auto creds = http::basicCredentials(r);
    auto got = digest(creds.user, creds.password);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < got.size(); i++) diff |= std::uint8_t(got[i] ^ credential[i]);
    bool match = creds.present && diff == 0;
    auto host = remoteHost(r.remoteAddr);
    auto t = now();
    auto current = [&] {
        attempts record;
        if (auto it = failures.find(host); it != failures.end()) record = it->second;
        if (record.until < t) record = {0, t + failureWindow};
        return record;
    };
    enum class outcome { pass, throttled, refused };
    auto decided = [&] {
        {
            std::shared_lock lock(mu);
            if (current().count >= maxFailures) return outcome::throttled;
            if (match) return outcome::pass;
        }
        std::lock_guard lock(mu);
        auto record = current();   // again: other failures of the host may have counted meanwhile
        if (record.count >= maxFailures) return outcome::throttled;
        if (failures.size() >= maxFailureHosts && !failures.contains(host)) {
            std::erase_if(failures, [&](const auto& f) { return f.second.until < t; });
            // A full table still holds a new host to the limit: the entry whose window
            // ends first gives way, so no host ever guesses unthrottled.
            if (failures.size() >= maxFailureHosts)
                failures.erase(std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
                    return a.second.until < b.second.until;
                }));
        }
        failures[host] = {record.count + 1, record.until};
        return outcome::refused;
    }();
    switch (decided) {
    case outcome::pass:
        return true;
    case outcome::throttled:
        w.Header().set("Retry-After", "60");
        http::plainError(w, 429, "Too many authentication attempts");
        return false;
    case outcome::refused:
        break;
    }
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

bool service::quick(const http::request& r) const {
    const auto& m = r.method;
    // Of the media API only the library's listings: the rest may wait for the analyzer.
    if (r.path.starts_with(mediaPrefix)) return m == "GET" && std::string_view(r.path).substr(mediaPrefix.size()).starts_with("library/");
    return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "PROPFIND";
}

void service::serveMedia(http::ResponseWriter& w, http::request& r) {
    // The trash names paths as the handler does; the locks are kept by path key.
    normalizedLocks locks;
    locks.locks = lockSystem.get();
    tolvo::serveMedia(*storage, writes, &locks, media.get(), w, r);
}

namespace {

// counted raises a counter for the life of the guard.
struct counted {
    std::atomic<std::int64_t>& n;
    explicit counted(std::atomic<std::int64_t>& c) : n(c) { n.fetch_add(1); }
    ~counted() { n.fetch_sub(1); }
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
};

constexpr std::string_view finiteDepthBody = "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>";

bool isOneOf(std::string_view m, std::initializer_list<std::string_view> set) {
    for (auto x : set)
        if (m == x) return true;
    return false;
}

// destination applies the destination rules; empty on refusal. Host names compare as
// sent, ignoring the case of ASCII letters, the rule the handler applies too.
std::optional<std::string> destination(const http::request& r, const webdav::requestHeaders& hd,
                                       const std::string& source) {
    const auto& [u, err] = hd.destination;
    if (err || u.hasUserinfo || u.hasQuery || u.hasFragment) return std::nullopt;
    if (!u.host.empty()) {
        if (!text::equalASCIIFold(u.host, r.host)) return std::nullopt;
        if (u.scheme != (r.tls ? "https" : "http")) return std::nullopt;
    }
    auto [target, perr] = requestPath(u.path);
    if (perr) return std::nullopt;
    if (overlaps(pathKey(source), pathKey(target))) return std::nullopt;
    return target;
}

}  // namespace

void service::serveDAV(http::ResponseWriter& w, http::request& r, const std::string& source) {
    const auto& m = r.method;
    auto hd = webdav::readHeaders(r);
    if (isOneOf(m, {"GET", "HEAD", "OPTIONS"})) {
        if (m == "OPTIONS" && source == ".") w.Header().set("X-Tolvo-Media-API", "1");
        std::optional<counted> transfer;
        if (m == "GET") transfer.emplace(transfers);
        return dav.serve(w, r, hd);
    }
    if (m == "PROPFIND") {
        // The connection hands header values on without surrounding white space, so a
        // depth of 0 or 1 is exactly "0" or "1".
        if (hd.depth.err || hd.depth.value == -1) {
            w.Header().set("Content-Type", "application/xml; charset=utf-8");
            w.WriteHeader(403);
            writeString(w, finiteDepthBody);
            return;
        }
        limitedReader limited(*r.body, maxChangeBodyBytes);
        r.body = &limited;
        // lockdiscovery looks locks up by the same keys that changes create them under.
        normalizedLocks locks;
        locks.locks = lockSystem.get();
        locks.source = locks.target = source;
        locks.method = m;
        webdav::handler perRequest = dav;
        perRequest.locks = &locks;
        return perRequest.serve(w, r, hd);
    }
    if (isOneOf(m, {"PUT", "MKCOL", "DELETE", "LOCK", "UNLOCK", "PROPPATCH"})) {
        if (source == "." && isOneOf(m, {"PUT", "MKCOL", "DELETE"}))
            return http::plainError(w, 403, "The hosted root cannot be replaced");
        return serveChange(w, r, hd, source, source);
    }
    if (m == "COPY" || m == "MOVE") {
        auto target = destination(r, hd, source);
        if (!target) return http::plainError(w, 400, "Invalid or overlapping WebDAV destination");
        auto overwrite = r.headers.get("Overwrite");
        if (!overwrite.empty() && overwrite != "T" && overwrite != "F")
            return http::plainError(w, 400, "Invalid Overwrite header");
        return serveChange(w, r, hd, source, *target);
    }
    http::plainError(w, 405, "Unsupported WebDAV method");
}

void service::serveChange(http::ResponseWriter& w, http::request& r, const webdav::requestHeaders& hd,
                          const std::string& source, const std::string& target) {
    const auto& m = r.method;
    std::optional<limitedReader> limited;
    if (m != "PUT") {
        limited.emplace(*r.body, maxChangeBodyBytes);
        r.body = &*limited;
    }
    if (m == "MKCOL" && r.contentLength != 0) return http::plainError(w, 415, "MKCOL request bodies are not supported");
    std::vector<std::string> keys{pathKey(source)};
    if (target != source) keys.push_back(pathKey(target));
    reservation held(writes, std::move(keys));
    if (!held) return http::plainError(w, 423, "Another operation is modifying this path");

    normalizedLocks locks;
    locks.locks = lockSystem.get();
    locks.source = source;
    locks.target = target;
    locks.method = m;
    webdav::handler perRequest = dav;
    perRequest.locks = &locks;
    davFS adapter{};
    adapter.storage = storage;
    if (m == "PUT" || m == "COPY") {
        counted transfer(transfers);
        return staged(w, r, hd, perRequest, source, target);
    }
    if (m == "LOCK") {
        r.headers.set("Timeout", capTimeout(r.headers.get("Timeout")));
    } else if (m == "MOVE") {
        adapter.moveTarget = target;
        perRequest.fs = &adapter;
        if (r.headers.get("Overwrite").empty()) r.headers.set("Overwrite", "T");
    } else if (m == "DELETE" && r.headers.get("X-Tolvo-Empty-Only") == "1") {
        adapter.removeEmpty = true;
        perRequest.fs = &adapter;
    }
    perRequest.serve(w, r, hd);
}

std::string normalizeLock(std::string_view name) {
    if (name.empty()) return "";
    if (name == ".") return "/";
    while (name.starts_with('/')) name.remove_prefix(1);
    while (name.ends_with('/')) name.remove_suffix(1);
    return pathKey("/" + std::string(name));
}

result<std::function<void()>> normalizedLocks::Confirm(clock::time_point now, std::string_view name0,
                                                       std::string_view name1,
                                                       const std::vector<webdav::Condition>& conditions) {
    auto a = normalizeLock(name0), b = normalizeLock(name1);
    if (method == "COPY") {
        if (!a.empty() && a != normalizeLock(target)) return {{}, webdav::errConfirmationFailed};
    } else if (method == "MOVE" && a.empty()) {
        // A list tagged with the destination is asked about the destination alone.
        if (b != normalizeLock(target)) return {{}, webdav::errConfirmationFailed};
    } else if (a != normalizeLock(source)) {
        return {{}, webdav::errConfirmationFailed};
    }
    for (const auto& c : conditions)
        if (c.Not || !c.ETag.empty()) return {{}, webdav::errConfirmationFailed};
    return locks->Confirm(now, a, b, conditions);
}

result<std::string> normalizedLocks::Create(clock::time_point now, const webdav::LockDetails& details) {
    auto d = details;
    d.Root = normalizeLock(details.Root);
    // A temporary lock of a change covers the whole subtree, so a folder whose member
    // another client has locked cannot be changed under it.
    if (d.Duration.count() < 0) d.ZeroDepth = false;
    return locks->Create(now, d);
}

result<webdav::LockDetails> normalizedLocks::Refresh(clock::time_point now, std::string_view token,
                                                     std::chrono::nanoseconds duration) {
    return locks->Refresh(now, token, duration);
}

error normalizedLocks::Unlock(clock::time_point now, std::string_view token) { return locks->Unlock(now, token); }

void normalizedLocks::Remove(clock::time_point now, std::string_view name) { locks->Remove(now, normalizeLock(name)); }

std::vector<webdav::ActiveLock> normalizedLocks::Locks(clock::time_point now, std::string_view name) {
    auto lister = dynamic_cast<webdav::LockLister*>(locks);
    if (!lister) return {};
    return lister->Locks(now, normalizeLock(name));
}

std::string capTimeout(std::string_view timeout) {
    auto rest = timeout;
    if (rest.size() >= 7 && rest.starts_with("Second-")) rest.remove_prefix(7);
    std::string_view digits = rest;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool integer = !digits.empty() &&
                   std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!integer) return "Second-3600";
    if (rest[0] == '-') return std::string(timeout);
    // Leading zeros do not make a number large; only its significant digits do.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 4) return "Second-3600";
    std::int64_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (n > 3600) return "Second-3600";
    return std::string(timeout);
}

bool tagMatches(std::string_view header, std::string_view tag) {
    if (tag.empty()) return false;
    while (true) {
        auto comma = header.find(',');
        auto piece = unicode::trimSpace(header.substr(0, comma));
        if (piece == "*" || piece == tag) return true;
        if (comma == std::string_view::npos) return false;
        header.remove_prefix(comma + 1);
    }
}

namespace {

// smallResponse captures the handler's reply of a staged transfer in memory.
class smallResponse final : public http::ResponseWriter {
public:
    http::header header;
    int status = 0;
    std::string body;
    http::header& Header() override { return header; }
    void WriteHeader(int code) override {
        if (status == 0) status = code;
    }
    ioResult Write(std::span<const char> buf) override {
        if (status == 0) status = 200;
        body.append(buf.data(), buf.size());
        return {buf.size(), {}};
    }
};

error flushStage(const rootfs::root& root, const std::string& stage) {
    auto [f, err] = root.openFile(stage, O_RDWR, 0);
    if (err) return err;
    auto serr = f->sync();
    auto cerr = f->close();
    return serr ? serr : cerr;
}

// flushCopy flushes every file and folder of a copied stage tree, so that a crash
// after the rename cannot leave a replaced destination short or empty.
error flushCopy(const rootfs::root& root, const std::string& stage) {
    auto [top, err] = root.lstat(stage);
    if (err) return err;
    // Listings carry each entry's kind, so only the stage itself needs an lstat.
    std::vector<std::pair<std::string, bool>> pending{{stage, top.isDir()}};
    while (!pending.empty()) {
        auto [path, dir] = std::move(pending.back());
        pending.pop_back();
        if (dir) {
            auto [entries, derr] = root.readDir(path);
            if (derr) return derr;
            for (const auto& e : entries)
                if (e.isDir() || e.isRegular()) pending.emplace_back(joinPath(path, e.name), e.isDir());
        }
        auto [f, oerr] = root.openFile(path, dir ? O_RDONLY | O_DIRECTORY : O_RDONLY, 0);
        if (oerr) return oerr;
        auto serr = f->sync();
        auto cerr = f->close();
        if (serr || cerr) return serr ? serr : cerr;
    }
    return {};
}

// recordCopy writes the record of a copy that carries properties or lands on some;
// none is needed otherwise.
result<pendingIntent> recordCopy(const storage& s, const std::string& source, const std::string& target,
                                 const std::string& stage, bool deep) {
    auto entries = s.props->subtree(pathKey(source), deep);
    if (entries.empty() && !s.props->holds(pathKey(target))) return {};
    auto [top, err] = s.root->lstat(stage);
    if (err) return {{}, err};
    auto [text, eerr] = encodeProperties(entries);
    if (eerr) return {{}, eerr};
    return recordIntent(*s.root, {intentOp::copy, source, target, stage, top.ino, json::raw{std::move(text)}, {}});
}

}  // namespace

void service::staged(http::ResponseWriter& w, http::request& r, const webdav::requestHeaders& hd,
                     const webdav::handler& perRequest, const std::string& source, const std::string& target) {
    webdav::handler call = perRequest;
    bool isPut = r.method == "PUT";
    auto dest = storage->check(target);
    bool exists = !dest.err;
    if (int s = http::troubleStatus(dest.err)) return http::troubleError(w, s, "Destination is unavailable");
    if (dest.err && dest.err.kind() != errKind::notExist) return http::plainError(w, 403, "Destination is unavailable");
    std::string tag = exists ? webdav::etagOf(toFileInfo(dest.value)) : "";
    if (exists && ((isPut && dest.value.isDir()) || (!isPut && r.headers.get("Overwrite") == "F")))
        return http::plainError(w, 412, "Destination already exists");
    if (tagMatches(r.headers.get("If-None-Match"), tag)) return http::plainError(w, 412, "Destination already exists");
    auto ifMatch = r.headers.get("If-Match");
    if (!ifMatch.empty() && !tagMatches(ifMatch, tag)) return http::plainError(w, 412, "Destination already exists");
    if (exists && dest.value.isDir())
        return http::plainError(w, 409, "Replacing a directory using COPY is not supported");

    auto stage = stageName();
    // The reply is sent once this returns, so the removal delays it; after the commit the
    // stage is gone and removing it would only wait on the state folder's lock.
    struct removeStage {
        const rootfs::root& root;
        const std::string& stage;
        bool committed = false;
        ~removeStage() {
            if (!committed) root.removeAll(stage);
        }
    } cleanup{*storage->root, stage};
    davFS stagedFS;
    stagedFS.storage = storage;
    stagedFS.stagedFrom = target;
    stagedFS.stagedTo = stage;
    call.fs = &stagedFS;
    smallResponse captured;
    call.serve(captured, r, hd);

    if (captured.status >= 200 && captured.status <= 299) {
        davFS plain;
        plain.storage = storage;
        // The server's own trouble answers by its table (http::troubleStatus), with
        // the status given here for anything else.
        auto fail = [&](const error& err, int otherwise, std::string_view message) {
            http::troubleError(w, http::troubleStatus(err, otherwise), message);
        };
        if (auto err = plain.openPath("/" + target, true).err)
            return fail(err, 409, "Destination parent is unavailable");
        if (r.ctx.done()) return;   // the client has gone: nobody to answer
        if (auto err = isPut ? flushStage(*storage->root, stage) : flushCopy(*storage->root, stage))
            return fail(err, 500, isPut ? "Could not flush the upload" : "Could not flush the copy");
        bool deep = hd.depth.value != 0;
        auto [intent, ierr] = isPut ? result<pendingIntent>{} : recordCopy(*storage, source, target, stage, deep);
        if (ierr) return fail(ierr, 500, "Could not flush the copy");
        // One rename replaces the destination, so readers see the old or the new file. It
        // is made and flushed through the folders it opened, so a folder that another
        // process swaps meanwhile neither fails the flush nor escapes it.
        auto [moved, rerr] = storage->root->renameHeld(stage, target, true);
        if (rerr) return fail(rerr, 409, "Could not commit the transfer to the hosted folder");
        cleanup.committed = true;
        auto serr = ownStep(moved.flush());
        auto perr = isPut ? error() : storage->props->relocate(source, target, false, deep).err;
        if (perr) return fail(perr, 500, "The file was copied, but its WebDAV properties could not be saved");
        if (serr) return fail(serr, 500, "Could not flush the transfer to the hosted folder");
        if (exists) {
            captured.status = 204;
            captured.body.clear();
        }
    }
    for (const auto& [name, value] : captured.header.items()) w.Header().del(name);
    for (const auto& [name, value] : captured.header.items()) w.Header().add(name, value);
    w.WriteHeader(captured.status == 0 ? 200 : captured.status);
    if (captured.status != 204) writeString(w, captured.body);
}

}  // namespace tolvo
