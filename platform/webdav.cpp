// The WebDAV methods of RFC 4918 over the file-system and lock-system hooks.
#include "platform/webdav.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/text.h"
#include "platform/webdav_internal.h"

namespace tolvo::webdav {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view xmlType = "application/xml; charset=utf-8";
constexpr auto defaultLockTimeout = std::chrono::seconds(3600);

// call is the state of one request.
struct call {
    const handler& h;
    http::ResponseWriter& w;
    http::request& r;
    const requestHeaders& hd;
    std::string name;   // the request's resource, relative to the prefix
};

// The handler answers 503 only for the server's own trouble (failed).
void reply(http::ResponseWriter& w, int status) {
    if (status == 503) return http::troubleError(w, status, http::statusText(status));
    http::plainError(w, status, http::statusText(status));
}

// failed is the status of a failed call: the server's own trouble by its one table,
// anything else by otherwise, the status the method gives it.
int failed(const error& err, int otherwise) { return http::troubleStatus(err, otherwise); }

bool skippable(const error& err) {
    // Entries that vanish, that the file system refuses to show, or whose names it
    // refuses are left out of a listing rather than failing the whole answer. The
    // server's own trouble never leaves one out: a listing short of entries that exist
    // would make a syncing client delete them.
    if (http::troubleStatus(err)) return false;
    auto k = err.kind();
    return k == errKind::permission || k == errKind::notExist || k == errKind::invalid || errnoOf(err) != 0;
}

// appendETag writes etagOf(fi), with its two quotes written as quote.
void appendETag(std::string& out, const FileInfo& fi, std::string_view quote) {
    out += quote;
    text::appendHexInt(out, fi.mtimeNanos);
    text::appendHexInt(out, fi.size);
    out += quote;
}

void joinNameInto(std::string& out, std::string_view dir, std::string_view child) {
    out.assign(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += child;
}

std::string joinName(std::string_view dir, std::string_view child) {
    std::string out;
    joinNameInto(out, dir, child);
    return out;
}

std::string_view lastComponent(std::string_view name) {
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// appendHref writes the href of name; it needs no XML escaping, since percent-encoding
// leaves none of the characters that XML reserves.
void appendHref(std::string& out, const handler& h, std::string_view name, bool dir) {
    text::appendPercentEncodedPath(out, h.prefix);
    text::appendPercentEncodedPath(out, name == "/" && !h.prefix.empty() ? "/" : name);
    if (dir && out.back() != '/') out += '/';
}

std::string hrefOf(const handler& h, std::string_view name, bool dir) {
    std::string href;
    appendHref(href, h, name, dir);
    return href;
}

void appendStatusLine(std::string& out, int status) {
    char code[8];
    auto end = std::to_chars(code, code + sizeof code, status).ptr;
    out += "HTTP/1.1 "sv;
    out.append(code, std::size_t(end - code));
    out += ' ';
    out += http::statusText(status);
}

std::string statusLine(int status) {
    std::string out;
    appendStatusLine(out, status);
    return out;
}

void writeXML(http::ResponseWriter& w, int status, const std::string& body) {
    w.Header().set("Content-Type", xmlType);
    w.Header().set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    writeString(w, body);
}

// readBody reads a request body of at most max bytes; 0 or the status to answer.
int readBody(const call& c, std::string& out) {
    auto [body, err] = readAll(*c.r.body, c.h.maxXMLBytes);
    if (err.is(errTooLarge)) return 413;
    if (err) return 400;
    out = std::move(body);
    return 0;
}

// held keeps the locks a change request confirmed or took until it ends.
struct held {
    std::vector<std::function<void()>> releases;
    held() = default;
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    ~held() {
        for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
    }
};

// temporaryLocks takes a lock on each name of a change request without an If
// header, so a resource locked by someone else, or a folder with a locked member, is
// refused (RFC 4918 section 7.5). They cover the subtree: a folder's change affects
// everything inside it.
int temporaryLocks(const call& c, std::initializer_list<std::string_view> names, held& hold) {
    for (auto n : names) {
        if (n.empty()) continue;
        auto got = c.h.locks->Create(clock::now(), LockDetails{std::string(n), std::chrono::nanoseconds(-1), {}, false, false});
        if (got.err.is(errLocked)) return 423;
        if (got.err) return 500;
        hold.releases.push_back([ls = c.h.locks, token = got.value] { ls->Unlock(clock::now(), token); });
    }
    return 0;
}

// etagsHold evaluates the entity-tag conditions of a list, which the lock system
// cannot see (RFC 4918 section 10.4.3).
bool etagsHold(const call& c, std::string_view resource, const std::vector<Condition>& conds) {
    std::string tag;
    bool statted = false;
    for (const auto& cond : conds) {
        if (cond.ETag.empty()) continue;
        if (!statted) {
            auto [fi, err] = c.h.fs->Stat(c.r.ctx, resource);
            if (!err && !fi.isDir()) tag = etagOf(fi);
            statted = true;
        }
        auto bare = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
        bool match = !tag.empty() && bare(cond.ETag) == bare(tag);
        if (match == cond.Not) return false;
    }
    return true;
}

// taggedName is the handler's name for the resource an If list is tagged with; empty
// for a tag outside the handler's prefix or one that does not parse.
std::string taggedName(const handler& h, const std::string& tag) {
    auto u = http::parseURLRef(tag);
    if (u.err) return {};
    auto p = urlPath(u.value);
    if (p.err) return {};
    auto n = stripPrefix(p.value, h.prefix);
    return n.err ? std::string() : n.value;
}

// destinationTokens gathers the lock tokens of the lists tagged with a MOVE's
// destination that hold for it, so that they can submit the destination's locks
// beside the lists for the source (RFC 4918 sections 7.5 and 10.4). 0 or the status.
int destinationTokens(const call& c, const std::vector<ifList>& lists, std::string_view dest,
                      std::vector<Condition>& tokens, bool& locked) {
    for (const auto& list : lists) {
        if (list.resourceTag.empty() || taggedName(c.h, list.resourceTag) != dest) continue;
        if (!etagsHold(c, dest, list.conditions)) continue;
        // An empty first name confirms the destination alone: only whether the list holds
        // there is asked, the locks it claims are given back at once.
        auto [release, err] = c.h.locks->Confirm(clock::now(), "", dest, list.conditions);
        if (release) release();
        if (err.is(errConfirmationFailed)) continue;
        if (err && !err.is(errLocked)) return 500;
        locked = locked || bool(err);
        for (const auto& cond : list.conditions)
            if (!cond.Not && !cond.Token.empty()) tokens.push_back(cond);
    }
    return 0;
}

// confirm checks the If header of a change request against the lock system, or takes
// temporary locks when there is none. first is the resource an untagged list applies
// to (empty for COPY, whose source is not changed), second the destination if any.
// A MOVE confirms both names in one claim, whatever the lists tagged with its
// destination submit included. It returns 0 or the status to answer.
int confirm(const call& c, std::string_view first, std::string_view second, held& hold) {
    if (!c.h.locks) return 0;
    auto ifHeader = c.r.headers.get("If");
    if (ifHeader.empty()) return temporaryLocks(c, {first.empty() ? second : first, first.empty() ? "" : second}, hold);
    auto [lists, err] = parseIf(ifHeader);
    if (err) return 400;
    bool locked = false, move = !first.empty() && !second.empty();
    std::vector<Condition> forDest;
    if (move)
        if (int s = destinationTokens(c, lists, second, forDest, locked)) return s;
    auto claim = [&](std::string_view resource, std::vector<Condition> conditions) {
        conditions.insert(conditions.end(), forDest.begin(), forDest.end());
        auto [release, cerr] = c.h.locks->Confirm(clock::now(), resource, second, conditions);
        if (!cerr && release) hold.releases.push_back(std::move(release));
        return cerr;
    };
    for (const auto& list : lists) {
        std::string resource(first);
        if (!list.resourceTag.empty()) {
            resource = taggedName(c.h, list.resourceTag);
            if (resource.empty() || (move && resource == second)) continue;
        }
        if (!etagsHold(c, resource.empty() ? second : std::string_view(resource), list.conditions)) continue;
        auto cerr = claim(resource, list.conditions);
        if (cerr.is(errLocked)) {
            locked = true;
            continue;
        }
        if (cerr.is(errConfirmationFailed)) continue;
        if (cerr) return 500;
        return 0;
    }
    // Lists for the destination alone: the source may hold no lock of its own.
    if (!forDest.empty()) {
        auto cerr = claim(first, {});
        if (!cerr) return 0;
        if (!cerr.is(errLocked) && !cerr.is(errConfirmationFailed)) return 500;
        locked = locked || cerr.is(errLocked);
    }
    return locked ? 423 : 412;
}

void serveOptions(const call& c) {
    auto [fi, err] = c.h.fs->Stat(c.r.ctx, c.name);
    std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
    if (!err && fi.isDir()) allow = "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND";
    else if (!err) allow = "OPTIONS, LOCK, GET, HEAD, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
    auto& hd = c.w.Header();
    hd.set("Allow", allow);
    hd.set("DAV", c.h.locks ? "1, 2" : "1");
    hd.set("MS-Author-Via", "DAV");
    hd.set("Content-Length", "0");
    c.w.WriteHeader(200);
}

void serveGet(const call& c) {
    auto [f, err] = c.h.fs->OpenFile(c.r.ctx, c.name, O_RDONLY, 0);
    if (err) return reply(c.w, failed(err, 404));
    auto [fi, serr] = f->Stat();
    if (serr) {
        f->Close();
        return reply(c.w, failed(serr, 404));
    }
    if (fi.isDir()) {
        f->Close();
        return reply(c.w, 405);
    }
    serveContent(c.w, c.r, c.name, fi.mtimeNanos, fi.size, etagOf(fi), *f);
    f->Close();
}

void servePut(const call& c) {
    held hold;
    if (int s = confirm(c, c.name, "", hold)) return reply(c.w, s);
    auto [f, err] = c.h.fs->OpenFile(c.r.ctx, c.name, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (err) return reply(c.w, failed(err, err.kind() == errKind::notExist ? 409 : 404));
    auto copied = copyStream(*f, *c.r.body);
    auto [fi, serr] = copied.err ? result<FileInfo>{{}, copied.err} : f->Stat();
    auto cerr = f->Close();
    if (copied.err || serr || cerr) return reply(c.w, failed(copied.err ? copied.err : serr ? serr : cerr, 405));
    c.w.Header().set("ETag", etagOf(fi));
    reply(c.w, 201);
}

void serveMkcol(const call& c) {
    held hold;
    if (int s = confirm(c, c.name, "", hold)) return reply(c.w, s);
    if (c.r.contentLength != 0) {
        // RFC 4918 section 9.3: a body this server does not understand is 415.
        char probe[1];
        auto got = c.r.body->Read(std::span<char>(probe, 1));
        if (got.n > 0 || (got.err && !got.err.is(errEOF))) return reply(c.w, 415);
    }
    auto err = c.h.fs->Mkdir(c.r.ctx, c.name, 0777);
    if (err) return reply(c.w, failed(err, err.kind() == errKind::notExist ? 409 : 405));
    reply(c.w, 201);
}

// dropLocksIfGone removes the locks of a resource that a failed change removed all the
// same (its flush failed after the unlink or rename), so they follow the disk.
void dropLocksIfGone(const call& c, std::string_view name) {
    if (c.h.locks && c.h.fs->Stat(c.r.ctx, name).err.kind() == errKind::notExist) c.h.locks->Remove(clock::now(), name);
}

void serveDelete(const call& c) {
    held hold;
    if (int s = confirm(c, c.name, "", hold)) return reply(c.w, s);
    auto [fi, err] = c.h.fs->Stat(c.r.ctx, c.name);
    if (err) return reply(c.w, failed(err, err.kind() == errKind::notExist ? 404 : 405));
    if (auto rerr = c.h.fs->RemoveAll(c.r.ctx, c.name)) {
        dropLocksIfGone(c, c.name);
        return reply(c.w, failed(rerr, 405));
    }
    if (c.h.locks) c.h.locks->Remove(clock::now(), c.name);   // RFC 4918 section 9.6.1
    c.w.WriteHeader(204);
}

// destination checks the request's Destination and reads Overwrite; 0 or the status.
int destination(const call& c, std::string& dest, bool& overwrite) {
    const auto& [u, err] = c.hd.destination;
    auto path = err ? result<std::string>{{}, err} : urlPath(u);
    if (path.err) return 400;
    // Another server (RFC 4918 section 9.8.5).
    if (!u.host.empty() && !text::equalASCIIFold(u.host, c.r.host)) return 502;
    auto n = stripPrefix(path.value, c.h.prefix);
    if (n.err) return 502;
    dest = n.value;
    // One side inside the other would copy a tree into itself without end, or
    // remove the source while overwriting its own parent.
    auto inside = [](std::string_view a, std::string_view b) {
        return a == b || b == "/" || (a.size() > b.size() && a.substr(0, b.size()) == b && a[b.size()] == '/');
    };
    if (inside(dest, c.name) || inside(c.name, dest)) return 403;
    auto ow = c.r.headers.get("Overwrite");
    if (ow.empty() || ow == "T") overwrite = true;
    else if (ow == "F") overwrite = false;
    else return 400;
    return 0;
}

void serveMove(const call& c) {
    std::string dest;
    bool overwrite = false;
    if (int s = destination(c, dest, overwrite)) return reply(c.w, s);
    // RFC 4918 section 9.9.2: a MOVE is always of infinite depth.
    if (c.hd.depth.err || c.hd.depth.value != -1) return reply(c.w, 400);
    held hold;
    if (int s = confirm(c, c.name, dest, hold)) return reply(c.w, s);
    // A missing source must not cost the destination its content.
    if (auto [sfi, serr] = c.h.fs->Stat(c.r.ctx, c.name); serr)
        return reply(c.w, failed(serr, serr.kind() == errKind::notExist ? 404 : 403));
    auto [dfi, derr] = c.h.fs->Stat(c.r.ctx, dest);
    bool existed = !derr;
    if (derr && derr.kind() != errKind::notExist) return reply(c.w, failed(derr, 403));
    if (existed) {
        if (!overwrite) return reply(c.w, 412);
        if (auto rerr = c.h.fs->RemoveAll(c.r.ctx, dest)) return reply(c.w, failed(rerr, 403));
    }
    // RFC 4918 section 9.9.4: a missing parent of the destination is 409.
    if (auto err = c.h.fs->Rename(c.r.ctx, c.name, dest)) {
        dropLocksIfGone(c, c.name);
        return reply(c.w, failed(err, err.kind() == errKind::notExist ? 409 : 403));
    }
    // RFC 4918 section 9.9: the locks of the source do not move with it.
    if (c.h.locks) c.h.locks->Remove(clock::now(), c.name);
    if (existed) return c.w.WriteHeader(204);
    reply(c.w, 201);
}

// copyProps carries the dead properties of one file to its copy when both offer the hook.
error copyProps(File& from, File& to) {
    auto* src = dynamic_cast<DeadPropsHolder*>(&from);
    auto* dst = dynamic_cast<DeadPropsHolder*>(&to);
    if (!src || !dst) return {};
    auto [props, err] = src->DeadProps();
    if (err) return err;
    if (props.empty()) return {};
    Proppatch set;
    for (auto& [k, p] : props) set.Props.push_back(p);
    auto [groups, perr] = dst->Patch({set});
    if (perr) return perr;
    for (const auto& g : groups)
        if (g.Status < 200 || g.Status > 299) return newError("webdav: dead properties not copied");
    return {};
}

// copyTree copies the open source (information fi) to dest; recurse for infinite depth.
int copyTree(const call& c, File& src, const FileInfo& fi, std::string_view srcName, std::string_view dest,
             bool recurse) {
    unsigned perm = fi.mode & 0777;
    if (fi.isDir()) {
        if (auto err = c.h.fs->Mkdir(c.r.ctx, dest, perm)) return failed(err, 403);
        if (!recurse) return 0;
        auto [children, err] = src.Readdir(-1);
        if (err && !err.is(errEOF)) return failed(err, 403);
        for (const auto& child : children) {
            auto from = joinName(srcName, child.name);
            auto [cf, oerr] = c.h.fs->OpenFile(c.r.ctx, from, O_RDONLY, 0);
            if (oerr) return failed(oerr, oerr.kind() == errKind::notExist ? 404 : 500);
            auto [cfi, serr] = cf->Stat();
            int s = serr ? failed(serr, 500) : copyTree(c, *cf, cfi, from, joinName(dest, child.name), true);
            cf->Close();
            if (s) return s;
        }
        return 0;
    }
    auto [df, err] = c.h.fs->OpenFile(c.r.ctx, dest, O_RDWR | O_CREAT | O_TRUNC, perm);
    if (err) return failed(err, err.kind() == errKind::notExist ? 409 : 403);
    auto copied = copyStream(*df, src);
    auto perr = copied.err ? error() : copyProps(src, *df);
    auto cerr = df->Close();
    if (copied.err || perr || cerr) return failed(copied.err ? copied.err : perr ? perr : cerr, 500);
    return 0;
}

void serveCopy(const call& c) {
    std::string dest;
    bool overwrite = false;
    if (int s = destination(c, dest, overwrite)) return reply(c.w, s);
    const auto& depth = c.hd.depth;
    if (depth.err || depth.value == 1) return reply(c.w, 400);   // RFC 4918 section 9.8.3
    held hold;
    if (int s = confirm(c, "", dest, hold)) return reply(c.w, s);
    auto [f, err] = c.h.fs->OpenFile(c.r.ctx, c.name, O_RDONLY, 0);
    if (err) return reply(c.w, failed(err, err.kind() == errKind::notExist ? 404 : 500));
    auto [fi, serr] = f->Stat();
    if (serr) {
        f->Close();
        return reply(c.w, failed(serr, 500));
    }
    int s = 0;
    auto [dfi, derr] = c.h.fs->Stat(c.r.ctx, dest);
    bool existed = !derr;
    if (derr && derr.kind() != errKind::notExist) s = failed(derr, 403);
    else if (existed && !overwrite) s = 412;
    else if (existed) {   // RFC 4918 section 9.8.4
        if (auto rerr = c.h.fs->RemoveAll(c.r.ctx, dest)) s = failed(rerr, 403);
    }
    if (!s) s = copyTree(c, *f, fi, c.name, dest, depth.value != 0);
    f->Close();
    if (s) return reply(c.w, s);
    if (existed) return c.w.WriteHeader(204);
    reply(c.w, 201);
}

std::string timeoutText(std::chrono::nanoseconds d) {
    if (d.count() < 0) return "Infinite";
    return "Second-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string activeLock(const handler& h, const LockDetails& d, std::string_view token) {
    std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += d.Shared ? "<D:shared/>" : "<D:exclusive/>";
    out += "</D:lockscope><D:depth>";
    out += d.ZeroDepth ? "0" : "infinity";
    out += "</D:depth>";
    if (!d.OwnerXML.empty()) out += "<D:owner>" + d.OwnerXML + "</D:owner>";
    out += "<D:timeout>" + timeoutText(d.Duration) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + xmlEscape(token) + "</D:href></D:locktoken>";
    out += "<D:lockroot><D:href>" + xmlEscape(hrefOf(h, d.Root, false)) + "</D:href></D:lockroot>";
    out += "</D:activelock>";
    return out;
}

void writeLock(const call& c, int status, const LockDetails& d, std::string_view token) {
    std::string body(xmlHeader);
    body += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activeLock(c.h, d, token) + "</D:lockdiscovery></D:prop>";
    writeXML(c.w, status, body);
}

// refreshLock renews the lock named in the If header (RFC 4918 section 9.10.2).
void refreshLock(const call& c, std::chrono::nanoseconds timeout) {
    auto [lists, err] = parseIf(c.r.headers.get("If"));
    if (err) return reply(c.w, 400);
    std::string token;
    for (const auto& l : lists)
        for (const auto& cond : l.conditions)
            if (token.empty() && !cond.Not && !cond.Token.empty()) token = cond.Token;
    if (token.empty()) return reply(c.w, 400);
    auto [d, rerr] = c.h.locks->Refresh(clock::now(), token, timeout);
    if (rerr.is(errLocked)) return reply(c.w, 423);
    if (rerr) return reply(c.w, 412);
    writeLock(c, 200, d, token);
}

void serveLock(const call& c) {
    if (!c.h.locks) return reply(c.w, 405);
    const auto& depth = c.hd.depth;
    if (depth.err || depth.value == 1) return reply(c.w, 400);   // RFC 4918 section 9.10.3
    auto timeout = parseTimeout(c.r.headers.get("Timeout"), defaultLockTimeout);
    if (timeout.err) return reply(c.w, 400);
    std::string body;
    if (int s = readBody(c, body)) return reply(c.w, s);
    auto [info, err] = parseLockInfo(body);
    if (err.is(errEOF)) return refreshLock(c, timeout.value);
    if (err) return reply(c.w, 400);
    LockDetails d{c.name, timeout.value, info.ownerXML, depth.value == 0, info.shared};
    auto [token, cerr] = c.h.locks->Create(clock::now(), d);
    if (cerr.is(errLocked)) return reply(c.w, 423);
    if (cerr) return reply(c.w, 500);
    bool created = false;
    if (auto [fi, serr] = c.h.fs->Stat(c.r.ctx, c.name); serr) {
        // RFC 4918 section 7.3: locking an unmapped URL creates an empty resource; an
        // entry that exists but cannot be examined must not be truncated for it.
        auto [f, oerr] = serr.kind() == errKind::notExist
                             ? c.h.fs->OpenFile(c.r.ctx, c.name, O_RDWR | O_CREAT | O_TRUNC, 0666)
                             : result<std::unique_ptr<File>>{nullptr, serr};
        if (!oerr) oerr = f->Close();
        if (oerr) {
            c.h.locks->Unlock(clock::now(), token);
            // A missing parent is a conflict (RFC 4918 section 9.10.4), as for PUT and MKCOL.
            return reply(c.w, failed(oerr, oerr.kind() == errKind::notExist ? 409 : 500));
        }
        created = true;
    }
    c.w.Header().set("Lock-Token", "<" + token + ">");
    writeLock(c, created ? 201 : 200, d, token);
}

void serveUnlock(const call& c) {
    if (!c.h.locks) return reply(c.w, 405);
    auto t = text::trimOWS(c.r.headers.get("Lock-Token"));
    if (t.size() < 3 || t.front() != '<' || t.back() != '>') return reply(c.w, 400);
    auto err = c.h.locks->Unlock(clock::now(), t.substr(1, t.size() - 2));
    if (err.is(errNoSuchLock)) return reply(c.w, 409);   // RFC 4918 section 9.11.1
    if (err.is(errLocked)) return reply(c.w, 423);
    if (err) return reply(c.w, 500);
    c.w.WriteHeader(204);
}

// The live properties, in the order allprop lists them. A listing writes each of them
// per entry, so they go by their place in this list, not by name.
constexpr std::string_view liveNames[] = {"resourcetype", "displayname", "getcontentlength", "getcontenttype",
                                          "getetag", "getlastmodified", "supportedlock", "lockdiscovery"};
enum live { resourcetype, displayname, getcontentlength, getcontenttype, getetag, getlastmodified, supportedlock,
            lockdiscovery, notLive };

live liveOf(const XMLName& n) {
    if (n.Space != "DAV:") return notLive;
    auto at = std::find(std::begin(liveNames), std::end(liveNames), n.Local);
    return live(at - std::begin(liveNames));
}

bool isLive(const XMLName& n) { return liveOf(n) != notLive; }

// hasLive is false for a live property that the resource does not have.
bool hasLive(const call& c, std::string_view name, const FileInfo& fi, live l) {
    switch (l) {
    case displayname: return name != "/";
    case getcontentlength:
    case getcontenttype:
    case getetag: return !fi.isDir();
    case supportedlock: return c.h.locks != nullptr;
    case notLive: return false;
    default: return true;
    }
}

// appendLiveValue writes the inner XML of a live property that the resource has.
void appendLiveValue(const call& c, std::string_view name, const FileInfo& fi, live l, std::string& out) {
    switch (l) {
    case resourcetype:
        if (fi.isDir()) out += "<D:collection/>"sv;
        break;
    case displayname: appendXMLEscaped(out, lastComponent(name)); break;
    case getcontentlength: {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, fi.size).ptr;
        out.append(digits, std::size_t(end - digits));
        break;
    }
    case getcontenttype: appendXMLEscaped(out, contentType(name)); break;
    case getetag: appendETag(out, fi, "&quot;"); break;
    case getlastmodified: appendHTTPDate(out, fi.mtimeNanos); break;
    case supportedlock:
        out += "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
               "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
               "</D:locktype></D:lockentry>"sv;
        break;
    case lockdiscovery:
        if (auto lister = dynamic_cast<LockLister*>(c.h.locks))
            for (const auto& lk : lister->Locks(clock::now(), name)) out += activeLock(c.h, lk.Details, lk.Token);
        break;
    case notLive: break;
    }
}

// appendLive writes the element of a live property that the resource has, straight
// into out; an empty value closes the element at once.
void appendLive(const call& c, std::string_view name, const FileInfo& fi, live l, bool nameOnly, std::string& out) {
    auto local = liveNames[l];
    out += "<D:"sv;
    out += local;
    if (nameOnly) {
        out += "/>"sv;
        return;
    }
    out += '>';
    auto valueAt = out.size();
    appendLiveValue(c, name, fi, l, out);
    if (out.size() == valueAt) {
        out.back() = '/';
        out += '>';
        return;
    }
    out += "</D:"sv;
    out += local;
    out += '>';
}

// propstatOpen and propstatClose frame one status group; a group left empty is taken
// back out, since an answer holds no empty groups.
constexpr std::string_view propstatOpen = "<D:propstat><D:prop>";

void propstatClose(std::string& out, std::size_t groupAt, int status) {
    if (out.size() == groupAt + propstatOpen.size()) {
        out.resize(groupAt);
        return;
    }
    out += "</D:prop><D:status>"sv;
    appendStatusLine(out, status);
    out += "</D:status></D:propstat>"sv;
}

// entryXML answers one resource of a PROPFIND, written straight into out: with a
// buffer that has grown to its size, an entry costs no allocation of its own.
void entryXML(const call& c, const propfindBody& pf, std::string_view name, const FileInfo& fi,
              const std::map<XMLName, Property>& dead, std::string& out) {
    out += "<D:response><D:href>"sv;
    appendHref(out, c.h, name, fi.isDir());
    out += "</D:href>"sv;
    auto groupAt = out.size();
    out += propstatOpen;
    if (pf.allprop || pf.propname) {
        for (int l = resourcetype; l < notLive; l++)
            if (hasLive(c, name, fi, live(l))) appendLive(c, name, fi, live(l), pf.propname, out);
        for (const auto& [k, p] : dead)
            if (!isLive(k)) writeProp(out, k, p.Lang, p.InnerXML, pf.propname);
        // The names of DAV:include are all live or dead ones listed above already.
        propstatClose(out, groupAt, 200);
        out += "</D:response>"sv;
        return;
    }
    // DAV:prop: the names found, each once and in the request's order, then the rest.
    auto found = [&](const XMLName& n) {
        auto l = liveOf(n);
        return l != notLive ? hasLive(c, name, fi, l) : dead.find(n) != dead.end();
    };
    for (std::size_t i = 0; i < pf.props.size(); ++i) {
        const auto& n = pf.props[i];
        auto earlier = pf.props.begin() + std::ptrdiff_t(i);
        if (!found(n) || std::find(pf.props.begin(), earlier, n) != earlier) continue;
        if (auto l = liveOf(n); l != notLive) appendLive(c, name, fi, l, false, out);
        else {
            const auto& p = dead.find(n)->second;
            writeProp(out, n, p.Lang, p.InnerXML, false);
        }
    }
    propstatClose(out, groupAt, 200);
    groupAt = out.size();
    out += propstatOpen;
    for (const auto& n : pf.props)
        if (!found(n)) writeProp(out, n, "", "", true);
    propstatClose(out, groupAt, 404);
    out += "</D:response>"sv;
}

// multistatusOut collects a PROPFIND answer and sends it in pieces once it grows large,
// so that a client reading a big folder's listing slowly holds one piece in memory, not
// the whole answer: with the folder's names (the listing's), that is all a running
// listing holds. Until the first piece has gone out a failure can still be a 500.
struct multistatusOut {
    static constexpr std::size_t pieceBytes = 256 * 1024;
    const call& c;
    std::string buf;
    bool started = false;
    error failure{};   // what aborted the walk

    // send is false once the client can no longer be written to.
    bool send() {
        if (!started) {
            c.w.Header().set("Content-Type", xmlType);
            c.w.WriteHeader(207);
            started = true;
        }
        auto r = writeString(c.w, buf);
        buf.clear();
        return !r.err;
    }
    bool sendIfLarge() { return buf.size() < pieceBytes || send(); }
};

// skip is true when err leaves its entry out of the listing; otherwise the walk aborts
// for it.
bool skip(const error& err, multistatusOut& ms) {
    if (skippable(err)) return true;
    ms.failure = err;
    return false;
}

// walkEntry answers name and, down to depth, what lies beneath it; false when an
// error must abort the whole answer. A folder's children come from its listing, looked
// at through the folder's own handle; only a child folder that is walked further is
// opened.
bool walkEntry(const call& c, const propfindBody& pf, std::string_view name, int depth, multistatusOut& ms) {
    auto [f, err] = c.h.fs->OpenFile(c.r.ctx, name, O_RDONLY, 0);
    if (err) return skip(err, ms);
    auto [fi, serr] = f->Stat();
    std::map<XMLName, Property> dead;
    if (!serr)
        if (auto* holder = dynamic_cast<DeadPropsHolder*>(f.get())) {
            auto got = holder->DeadProps();
            serr = got.err;
            dead = std::move(got.value);
        }
    if (serr) {
        f->Close();
        return skip(serr, ms);
    }
    entryXML(c, pf, name, fi, dead, ms.buf);
    if (depth == 0 || !fi.isDir()) {
        f->Close();
        return true;
    }
    auto [listing, lerr] = f->List();
    if (lerr) {
        f->Close();
        return skip(lerr, ms);
    }
    bool whole = true;
    std::string childName;
    for (;;) {
        auto [child, cerr] = listing->Next();
        if (cerr.is(errEOF)) break;
        if (cerr) {
            if (skip(cerr, ms)) continue;
            whole = false;
            break;
        }
        joinNameInto(childName, name, child.info.name);
        if (depth != 1 && child.info.isDir()) whole = walkEntry(c, pf, childName, depth < 0 ? -1 : depth - 1, ms);
        else entryXML(c, pf, childName, child.info, child.dead, ms.buf);
        if (!whole || !ms.sendIfLarge()) {
            whole = false;
            break;
        }
    }
    listing.reset();
    f->Close();
    return whole;
}

void servePropfind(const call& c) {
    auto [fi, err] = c.h.fs->Stat(c.r.ctx, c.name);
    if (err) return reply(c.w, failed(err, err.kind() == errKind::notExist ? 404 : 405));
    const auto& depth = c.hd.depth;
    if (depth.err) return reply(c.w, 400);
    std::string body;
    if (int s = readBody(c, body)) return reply(c.w, s);
    auto [pf, perr] = parsePropfind(body);
    if (perr) return reply(c.w, 400);
    multistatusOut ms{c, std::string(xmlHeader) + "<D:multistatus xmlns:D=\"DAV:\">"};
    // A piece ends with the entry that crosses pieceBytes; room for that entry keeps the
    // buffer from doubling.
    if (depth.value != 0) ms.buf.reserve(multistatusOut::pieceBytes + multistatusOut::pieceBytes / 8);
    if (!walkEntry(c, pf, c.name, depth.value, ms)) {
        if (!ms.started) return reply(c.w, failed(ms.failure, 500));
        // Part of the answer is out: the connection ends without its close, so that no
        // client takes a listing cut short for a whole one.
        http::responseController(c.w).abort();
        return;
    }
    ms.buf += "</D:multistatus>";
    if (!ms.started) return writeXML(c.w, 207, ms.buf);
    ms.send();
}

std::vector<propValue> namesOf(const std::vector<Property>& props) {
    std::vector<propValue> out;
    for (const auto& p : props) out.push_back({p.XMLName, "", ""});
    return out;
}

void writePatchResult(const call& c, const std::vector<Propstat>& groups) {
    std::string out(xmlHeader);
    out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + xmlEscape(hrefOf(c.h, c.name, false)) + "</D:href>";
    for (const auto& g : groups) {
        if (g.Props.empty()) continue;
        out += "<D:propstat><D:prop>";
        for (const auto& p : namesOf(g.Props)) writeProp(out, p, true);
        out += "</D:prop><D:status>" + statusLine(g.Status) + "</D:status>";
        if (!g.XMLError.empty()) out += "<D:error>" + g.XMLError + "</D:error>";
        if (!g.ResponseDescription.empty())
            out += "<D:responsedescription>" + xmlEscape(g.ResponseDescription) + "</D:responsedescription>";
        out += "</D:propstat>";
    }
    out += "</D:response></D:multistatus>";
    writeXML(c.w, 207, out);
}

// refusedGroups answers a PROPPATCH that cannot be applied: the names matching
// refused get 403 and the rest 424 (RFC 4918 section 9.2: all or nothing).
std::vector<Propstat> refusedGroups(const std::vector<Proppatch>& patches, const std::function<bool(const XMLName&)>& refused) {
    Propstat forbidden{{}, 403, {}, {}}, failed{{}, 424, {}, {}};
    for (const auto& p : patches)
        for (const auto& prop : p.Props) (refused(prop.XMLName) ? forbidden : failed).Props.push_back({prop.XMLName, "", ""});
    return {forbidden, failed};
}

void serveProppatch(const call& c) {
    held hold;
    if (int s = confirm(c, c.name, "", hold)) return reply(c.w, s);
    auto [fi, err] = c.h.fs->Stat(c.r.ctx, c.name);
    if (err) return reply(c.w, failed(err, err.kind() == errKind::notExist ? 404 : 405));
    std::string body;
    if (int s = readBody(c, body)) return reply(c.w, s);
    auto [patches, perr] = parseProppatch(body);
    if (perr) return reply(c.w, 400);
    bool anyLive = std::any_of(patches.begin(), patches.end(), [](const Proppatch& p) {
        return std::any_of(p.Props.begin(), p.Props.end(), [](const Property& q) { return isLive(q.XMLName); });
    });
    if (anyLive) return writePatchResult(c, refusedGroups(patches, isLive));
    auto [f, oerr] = c.h.fs->OpenFile(c.r.ctx, c.name, O_RDWR, 0);
    if (oerr) return reply(c.w, failed(oerr, 500));
    auto* holder = dynamic_cast<DeadPropsHolder*>(f.get());
    if (!holder) {
        f->Close();
        return writePatchResult(c, refusedGroups(patches, [](const XMLName&) { return true; }));
    }
    auto [groups, gerr] = holder->Patch(patches);
    f->Close();
    if (gerr) return reply(c.w, failed(gerr, 500));
    writePatchResult(c, groups);
}

}  // namespace

bool FileInfo::isDir() const { return S_ISDIR(mode); }

std::string etagOf(const FileInfo& fi) {
    std::string out;
    appendETag(out, fi, "\"");
    return out;
}

result<std::string> urlPath(const http::urlRef& u) {
    if (u.hasUserinfo || u.hasQuery || u.hasFragment) return {{}, errInvalid};
    if ((u.hasAuthority || !u.scheme.empty()) && u.host.empty()) return {{}, errInvalid};
    if (u.hasAuthority && u.path.empty()) return {"/", {}};
    if (u.path.empty() || u.path[0] != '/') return {{}, errInvalid};
    return {u.path, {}};
}

requestHeaders readHeaders(const http::request& r) {
    return {parseDepth(r.headers.get("Depth"), -1), http::parseURLRef(r.headers.get("Destination"))};
}

result<std::string> stripPrefix(std::string_view path, std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (path.substr(0, prefix.size()) != prefix) return {{}, errNotExist};
    auto rest = path.substr(prefix.size());
    if (!rest.empty() && rest[0] != '/') return {{}, errNotExist};
    std::string out;
    while (!rest.empty()) {
        auto slash = rest.find('/', 1);
        auto seg = rest.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (seg.empty()) continue;
        if (seg == "." || seg == "..") return {{}, errNotExist};
        out += '/';
        out += seg;
    }
    if (out.empty()) out = "/";
    return {std::move(out), {}};
}

void handler::serve(http::ResponseWriter& w, http::request& r) const { serve(w, r, readHeaders(r)); }

void handler::serve(http::ResponseWriter& w, http::request& r, const requestHeaders& hd) const {
    auto [name, err] = stripPrefix(r.path, prefix);
    if (err || !fs) return reply(w, 404);
    call c{*this, w, r, hd, std::move(name)};
    const auto& m = r.method;
    if (m == "OPTIONS") return serveOptions(c);
    if (m == "GET" || m == "HEAD") return serveGet(c);
    if (m == "PUT") return servePut(c);
    if (m == "DELETE") return serveDelete(c);
    if (m == "MKCOL") return serveMkcol(c);
    if (m == "COPY") return serveCopy(c);
    if (m == "MOVE") return serveMove(c);
    if (m == "LOCK") return serveLock(c);
    if (m == "UNLOCK") return serveUnlock(c);
    if (m == "PROPFIND") return servePropfind(c);
    if (m == "PROPPATCH") return serveProppatch(c);
    reply(w, 405);
}

}  // namespace tolvo::webdav
