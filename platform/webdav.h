#pragma once
// A WebDAV server handler (RFC 4918, classes 1 and 2) over two hooks: a file system
// and a lock system. The dead properties of a resource come from its open file, those of
// a listed child from its folder's listing.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/io.h"

namespace tolvo::webdav {

// FileInfo describes one entry; mode holds the st_mode bits, type included.
struct FileInfo {
    std::string name;             // last path component
    std::int64_t size = 0;
    std::uint32_t mode = 0;
    std::int64_t mtimeNanos = 0;  // since 1970-01-01 00:00:00 UTC
    bool isDir() const;
};

// XMLName is a qualified name: namespace name and local name.
struct XMLName {
    std::string Space;
    std::string Local;
    auto operator<=>(const XMLName&) const = default;
};

// Property is a dead property; InnerXML holds the raw bytes of the property element's
// content as the client sent them.
struct Property {
    webdav::XMLName XMLName;
    std::string Lang;
    std::string InnerXML;
};

// Child is one entry of a folder's listing: its information and its dead properties
// (none where the file system keeps none).
struct Child {
    FileInfo info;
    std::map<XMLName, Property> dead;
};

// Listing gives the children of an open folder one at a time, in byte order of their
// names, each looked at through the folder itself. Next gives errEOF after the last
// child; any other error concerns one child alone, and the next call goes on with the
// one after it. A listing lives no longer than the file it came from.
class Listing {
public:
    virtual ~Listing() = default;
    virtual result<Child> Next() = 0;
};

// File is an open file or directory of the file system. Readdir(n): n <= 0 gives all
// remaining entries; n > 0 gives batches of at most n and errEOF once exhausted. Its
// entries need carry only the name and the kind (the type bits of mode): the handler
// opens each child it uses. List starts a listing of a directory. Read ends with errEOF.
// The handler closes every file it opens and looks at Close's error only where the
// method table says so.
class File : public ReadSeeker, public Writer {
public:
    virtual result<FileInfo> Stat() = 0;
    virtual error Close() = 0;
    virtual result<std::vector<FileInfo>> Readdir(int n) = 0;
    virtual result<std::unique_ptr<Listing>> List() = 0;
};

// Proppatch is one set or remove instruction of a PROPPATCH body; when Remove, the
// properties carry names only.
struct Proppatch {
    bool Remove = false;
    std::vector<Property> Props;
};

// Propstat is one status group of a PROPPATCH or PROPFIND answer.
struct Propstat {
    std::vector<Property> Props;
    int Status = 0;
    std::string XMLError;             // raw XML inside DAV:error, may be empty
    std::string ResponseDescription;
};

// DeadPropsHolder is the optional dead-property hook of an open file, found with
// dynamic_cast. A DeadProps error leaves the entry out of a PROPFIND answer, unless it
// is the server's own trouble (see FileSystem); a Patch error answers 500. Patch returns the status groups as they go into the answer.
class DeadPropsHolder {
public:
    virtual ~DeadPropsHolder() = default;
    virtual result<std::map<XMLName, Property>> DeadProps() = 0;
    virtual result<std::vector<Propstat>> Patch(const std::vector<Proppatch>& patches) = 0;
};

// FileSystem is the handler's only way to the disk. Names begin with "/" and are
// relative to the handler's prefix ("/" for its root). An error of the server's own
// trouble (exhausted, io, full) answers by http::troubleStatus in every method: 503
// with "Retry-After", 500, 507. Every other error becomes a reply that depends on the
// method and the kind:
//   GET, HEAD   OpenFile read-only, Stat: any error 404; a directory 405.
//   PUT         OpenFile O_RDWR|O_CREAT|O_TRUNC 0666: not-exist 409, other 404;
//               copy, Stat or Close error 405; success 201 with an ETag.
//   MKCOL       Mkdir 0777: not-exist 409, other 405; success 201.
//   DELETE      Stat: not-exist 404, other 405; RemoveAll error 405; success 204 (the
//               locks at and beneath the name are removed, also after a RemoveAll
//               error when Stat then finds the name gone).
//   PROPFIND    Stat: not-exist 404, other 405; in the walk (OpenFile read-only,
//               file Stat, DeadProps, Close; a folder's List and Next for each child,
//               OpenFile of a child folder only at infinite depth), an entry whose
//               call fails with the permission, not-exist or invalid-argument kind,
//               or with another error from the operating system (errnoOf), is left
//               out (a failed List leaves out the folder's children); any other
//               error, the server's own trouble included, fails the whole answer
//               (its status until the first piece has gone out; after that the
//               connection ends without the answer's close or last chunk).
//   PROPPATCH   Stat: not-exist 404, other 405; OpenFile O_RDWR or Patch error 500.
//   MOVE        Stat of the source: not-exist 404, other 403; destination Stat error
//               other than not-exist 403; an existing destination is removed first
//               (RemoveAll, only with Overwrite "T" or none, else 412); RemoveAll
//               error 403; Rename not-exist 409 (a missing parent), other 403; 201
//               new destination, 204 replaced (the locks at and beneath the source
//               are removed, also after a Rename error when Stat then finds the source
//               gone).
//   COPY        source OpenFile not-exist 404, other 500; destination Stat error other
//               than not-exist 403; an existing destination is removed first
//               (RemoveAll error 403; Overwrite "F" 412); destination OpenFile
//               not-exist 409, other 403; Mkdir or Readdir(-1) error 403; copy, dead
//               property copy or Close error 500.
//   LOCK        of a missing resource (Stat not-exist): OpenFile O_RDWR|O_CREAT|O_TRUNC
//               0666 not-exist 409 (a missing parent), other 500; any other Stat
//               error 500, and nothing is created.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual error Mkdir(const context& ctx, std::string_view name, unsigned perm) = 0;
    virtual result<std::unique_ptr<File>> OpenFile(const context& ctx, std::string_view name, int flags,
                                                   unsigned perm) = 0;
    virtual error RemoveAll(const context& ctx, std::string_view name) = 0;
    virtual error Rename(const context& ctx, std::string_view oldName, std::string_view newName) = 0;
    virtual result<FileInfo> Stat(const context& ctx, std::string_view name) = 0;
};

// Condition is one condition of an If-header list: a lock token or an entity tag
// (quotes included, as sent), negated by Not.
struct Condition {
    bool Not = false;
    std::string Token;
    std::string ETag;
};

// LockDetails describes a lock. A negative Duration never expires. ZeroDepth covers
// Root alone; otherwise the lock covers Root and every name beneath it.
struct LockDetails {
    std::string Root;
    std::chrono::nanoseconds Duration{0};
    std::string OwnerXML;   // raw XML of the DAV:owner element's content
    bool ZeroDepth = false;
    bool Shared = false;    // a shared lock; exclusive otherwise (RFC 4918 section 6.2)
};

inline const error errConfirmationFailed = newError("webdav: confirmation failed");
inline const error errForbidden = newError("webdav: forbidden");
inline const error errLocked = newError("webdav: locked");
inline const error errNoSuchLock = newError("webdav: no such lock");

// LockSystem holds the write locks. Names are compared exactly, byte for byte.
//   Confirm: succeeds when every lock that covers name0 or name1, or lies beneath
//     them, has its token among conditions (an empty name is not checked), every
//     token condition names such a lock, and every "Not" token condition names none.
//     Entity-tag conditions are left to the caller. It holds the claimed locks until
//     the returned release function runs, so no other request may unlock, refresh or
//     claim them meanwhile. Errors: errConfirmationFailed for a condition that does
//     not hold, errLocked for a lock whose token is missing or that is held.
//   Create: errLocked when the new lock conflicts with one held (RFC 4918 section 6).
//   Refresh: errNoSuchLock for an unknown or expired token, errLocked while held by
//     a Confirm.
//   Unlock: errNoSuchLock, or errLocked while held by a Confirm.
//   Remove: drops every lock rooted at name or beneath it, held ones too, once the
//     resource is gone (RFC 4918 sections 9.6.1 and 9.9); locks above name stay.
class LockSystem {
public:
    virtual ~LockSystem() = default;
    virtual result<std::function<void()>> Confirm(clock::time_point now, std::string_view name0,
                                                  std::string_view name1,
                                                  const std::vector<Condition>& conditions) = 0;
    virtual result<std::string> Create(clock::time_point now, const LockDetails& details) = 0;
    virtual result<LockDetails> Refresh(clock::time_point now, std::string_view token,
                                        std::chrono::nanoseconds duration) = 0;
    virtual error Unlock(clock::time_point now, std::string_view token) = 0;
    virtual void Remove(clock::time_point now, std::string_view name) = 0;
};

// ActiveLock is one lock as the lockdiscovery property reports it.
struct ActiveLock {
    std::string Token;
    LockDetails Details;
};

// LockLister is the optional hook of a lock system that lists the unexpired locks
// covering a name (its own locks and those of folders above it with infinite depth),
// for the lockdiscovery property. Found with dynamic_cast on the handler's locks.
class LockLister {
public:
    virtual ~LockLister() = default;
    virtual std::vector<ActiveLock> Locks(clock::time_point now, std::string_view name) = 0;
};

// newMemLS returns an in-memory lock system, safe for concurrent use. Tokens are
// "opaquelocktoken:" followed by a random UUID; locks expire by the now arguments.
std::unique_ptr<LockSystem> newMemLS();

// requestHeaders are the headers that a policy in front of the handler reads as well:
// read once with readHeaders and handed to serve, so that both act on the same values.
struct requestHeaders {
    result<int> depth;                  // "Depth": 0, 1, or -1 for "infinity" and for none
    result<http::urlRef> destination;   // the first "Destination" value
};
// readHeaders reads Depth and Destination; a value that does not parse keeps the
// invalid-argument error.
requestHeaders readHeaders(const http::request& r);

// handler serves WebDAV below prefix. It is a plain record, copied per request, whose
// hooks are borrowed and must outlive every request it serves. Paths outside prefix
// answer 404. Request bodies are read through r.body; the caller limits their size.
struct handler {
    std::string prefix;              // "/dav"; "" serves the whole path space
    FileSystem* fs = nullptr;        // borrowed
    LockSystem* locks = nullptr;     // borrowed
    std::size_t maxXMLBytes = 1 << 20;   // bodies of PROPFIND, PROPPATCH and LOCK
    // serve reads the request's headers itself; the second form takes those that the
    // caller read with readHeaders.
    void serve(http::ResponseWriter& w, http::request& r) const;
    void serve(http::ResponseWriter& w, http::request& r, const requestHeaders& hd) const;
};

// etagOf is the entity tag of a file: a quote, the modification time in nanoseconds
// and the size, both in lowercase hexadecimal without separator, a quote.
std::string etagOf(const FileInfo& fi);

}  // namespace tolvo::webdav
