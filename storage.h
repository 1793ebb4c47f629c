#pragma once
// The hosted folder: its root handle, its identity, the path and name rules, and the
// stores that live in its state directory.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/rootfs.h"
#include "platform/webdav.h"

namespace tolvo {

class properties;
class folderProperties;
class sharedLibrary;
class mediaAnalysis;

// stateDir is the server's own directory at the root of the hosted folder.
constexpr std::string_view stateDir = ".tolvo-server";
constexpr std::string_view volumeFile = ".tolvo-server/volume";
constexpr std::size_t volumeIDBytes = 36;
constexpr std::size_t maxRequestPathBytes = 4096;

// storage is the opened hosted folder. It is immutable after openStorage and shared by
// reference by everything that touches the folder; it owns both stores.
class storage {
public:
    std::unique_ptr<rootfs::root> root;
    std::string folder;              // as configured; only to examine the folder again
    rootfs::fileInfo identity;       // of "." at open: the folder's device and inode
    std::unique_ptr<properties> props;
    std::unique_ptr<sharedLibrary> library;

    storage();
    ~storage();
    storage(const storage&) = delete;
    storage& operator=(const storage&) = delete;

    // available is true while the configured path still names the opened directory.
    bool available() const;
    // check confirms the folder and that no component of path is a link or special file;
    // it returns the information of the last component. Errors: "hosted storage is
    // unavailable", the platform's error of a missing component (not-exist kind) or one
    // below a regular file, the permission kind for links and special files.
    result<rootfs::fileInfo> check(std::string_view path) const;
    // openChecked is check and the open of an existing entry in one confined step: the
    // open refuses a link anywhere in path (the permission kind, as check does), and an
    // entry that is neither a directory nor a regular file is closed unused and refused
    // with the permission kind. The information is the open file's, taken at open.
    result<rootfs::openedFile> openChecked(std::string_view path, int flags, unsigned perm) const;
};

inline const error errStorageUnavailable = newError("hosted storage is unavailable");
inline const error errIdentityMismatch =
    newError("hosted storage identity does not match; reconnect the configured drive");

// openStorage opens folder, proves its volume identity, loads both stores, settles the
// intent records a crash left (settleIntents), sweeps stage entries and drops the
// properties of paths that no longer exist (sweepProperties). Its errors are the
// start-up's messages.
result<std::unique_ptr<storage>> openStorage(const std::string& folder, std::string_view volumeID);

// diskPath maps a slash-rooted request path to a hosted path ("." for the root), or
// fails with the invalid-argument error for names clients may not use.
result<std::string> diskPath(std::string_view p);

// validComponent is true for a name that diskPath accepts as one component of a path.
bool validComponent(std::string_view component);
// isStateName is true for the state directory's name in any letter case.
bool isStateName(std::string_view component);

// pathKey is the simple lower-case mapping of a hosted path, then NFC: the key of every
// map indexed by path.
std::string pathKey(std::string_view hostedPath);

// stageName returns ".tolvo-server/upload-" and 32 random lowercase hex digits.
std::string stageName();

// IsStage is true for an entry name that is the last component of a stage name
// (hex digits in either letter case).
bool IsStage(std::string_view name);

// joinPath joins hosted paths, treating "." as empty.
std::string joinPath(std::string_view a, std::string_view b);

// parentPath is the hosted folder holding path: "." for a name at the top.
std::string parentPath(std::string_view hosted);

// overlaps is true when one path key lies at or beneath the other, or either is ".".
bool overlaps(std::string_view a, std::string_view b);

// pathReservations holds the path keys of the changes running now, so that changes of
// overlapping paths never run at once. The service owns it and lends it, with the
// storage, to the media API and the trash. Lock order: mu is never held while another
// lock is taken.
class pathReservations {
public:
    // reserve takes all keys or none: false when one overlaps a key held already. The
    // keys of one call are not compared with each other.
    bool reserve(const std::vector<std::string>& keys);
    void release(const std::vector<std::string>& keys);
    // size counts the keys held now.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

private:
    mutable std::mutex mu;
    std::multiset<std::string> keys;   // guarded by mu
};

// reservation holds keys of a pathReservations for its own life when it could take
// them all; false when one overlaps a running change.
class reservation {
public:
    reservation(pathReservations& from, std::vector<std::string> keys);
    ~reservation();
    reservation(const reservation&) = delete;
    reservation& operator=(const reservation&) = delete;
    explicit operator bool() const { return held; }

private:
    pathReservations* from;   // borrowed
    std::vector<std::string> keys;
    bool held;
};

// davFS maps the WebDAV handler's paths to hosted paths through resolve and openPath,
// checks every path, and keeps the dead properties in step with removals and renames.
// It is a plain value, never changed after construction.
class davFS final : public webdav::FileSystem {
public:
    const tolvo::storage* storage = nullptr;   // borrowed
    std::string stagedFrom;                    // set together with stagedTo
    std::string stagedTo;
    std::string moveTarget;
    bool removeEmpty = false;
    tolvo::mediaAnalysis* analysis = nullptr;  // base configuration only

    error Mkdir(const context& ctx, std::string_view name, unsigned perm) override;
    result<std::unique_ptr<webdav::File>> OpenFile(const context& ctx, std::string_view name, int flags,
                                                   unsigned perm) override;
    error RemoveAll(const context& ctx, std::string_view name) override;
    error Rename(const context& ctx, std::string_view oldName, std::string_view newName) override;
    result<webdav::FileInfo> Stat(const context& ctx, std::string_view name) override;

    // resolve maps a handler path to the hosted path to operate on: the staged
    // destination and everything beneath it move beneath the stage name.
    result<std::string> resolve(std::string_view name) const;
    // openPath resolves and checks name; with create allowed, a missing path passes
    // when its parent does.
    struct checkedPath {
        std::string path;
        rootfs::fileInfo info;   // of the parent when missing
        error err;
        bool missing = false;    // created allowed, and the path itself does not exist
    };
    checkedPath openPath(std::string_view name, bool create) const;
};

// toFileInfo converts the root handle's information for the handler.
webdav::FileInfo toFileInfo(const rootfs::fileInfo& fi);

// requestFile is an open file bound to one request: Read and Write fail once the
// request's context has ended, so every chunk of a transfer checks it.
class requestFile : public webdav::File {
public:
    requestFile(std::unique_ptr<rootfs::file> f, context ctx, std::optional<rootfs::fileInfo> opened = {})
        : f(std::move(f)), ctx(std::move(ctx)), opened(std::move(opened)) {}
    ioResult Read(std::span<char> buf) override;
    ioResult Write(std::span<const char> buf) override;
    result<std::int64_t> Seek(std::int64_t off, int whence) override;
    result<webdav::FileInfo> Stat() override;
    error Close() override;
    // Readdir hides the state directory and every entry that is neither a directory
    // nor a regular file. Its entries carry names and kinds only, from the listing.
    result<std::vector<webdav::FileInfo>> Readdir(int n) override;
    // List reads the folder's names at once and looks at each child through the
    // folder's descriptor when Next reaches it, hiding what Readdir hides. A child that
    // is a link or a special file by then fails with the permission kind, and a name
    // that diskPath would refuse with the invalid-argument kind, as the per-path check
    // answers them; a child whose information cannot be taken fails with the system's
    // error.
    result<std::unique_ptr<webdav::Listing>> List() override;
    // childProps gives the dead properties of a listed child (none here).
    virtual result<std::map<webdav::XMLName, webdav::Property>> childProps(std::string_view child,
                                                                          const rootfs::fileInfo& fi);

protected:
    // info is the open file's information: as taken at open until the file is first
    // written, then taken afresh.
    result<rootfs::fileInfo> info();

    std::unique_ptr<rootfs::file> f;
    context ctx;
    std::optional<rootfs::fileInfo> opened;   // taken at open; dropped by the first write
    std::size_t unflushed = 0;                // bytes written since writeback was last started
    std::int64_t writeEnd = 0;                // where the writes have reached
};

// propertyFile also answers the dead-property hook of the store, and adds the
// computed media information of an analysed, unchanged file.
class propertyFile final : public requestFile, public webdav::DeadPropsHolder {
public:
    propertyFile(std::unique_ptr<rootfs::file> file, context c, std::optional<rootfs::fileInfo> opened,
                 properties* props, std::string key, std::string name, tolvo::mediaAnalysis* analysis)
        : requestFile(std::move(file), std::move(c), std::move(opened)), props(props), key(std::move(key)),
          name(std::move(name)), analysis(analysis) {}
    result<std::map<webdav::XMLName, webdav::Property>> DeadProps() override;
    result<std::vector<webdav::Propstat>> Patch(const std::vector<webdav::Proppatch>& patches) override;
    result<std::map<webdav::XMLName, webdav::Property>> childProps(std::string_view child,
                                                                  const rootfs::fileInfo& fi) override;

private:
    // gather gives the stored properties and, given the information of a regular file,
    // the media facts cached for it at hosted path at.
    std::map<webdav::XMLName, webdav::Property> gather(const std::vector<webdav::Property>* stored,
                                                       std::string_view at, const rootfs::fileInfo* fi) const;

    properties* props;                    // borrowed from the storage
    std::string key;
    std::string name;
    tolvo::mediaAnalysis* analysis;       // borrowed, may be null
    std::shared_ptr<const folderProperties> listed;   // what the store holds for the listed children
};

// How a change outlives a crash: a file replaced whole by a flushed rename (replaceFile),
// the intent record that a rename carrying store changes writes first (recordIntent),
// and the start that completes or drops what a crash cut off (settleIntents,
// sweepStages, sweepProperties). ARCHITECTURE.md lists the crash points. The renames
// and flushes themselves are rootfs's (renameHeld, folder).
// replaceFile replaces target whole: data goes to a fresh stage file created
// exclusively with permission 0600, flushed, closed and renamed over target, and the
// folder is flushed. The stage file is removed on every path; a failure before the
// rename leaves target as it was, one after it (the flush) leaves it replaced.
rootfs::commit replaceFile(const rootfs::root& root, std::string_view target, std::string_view data);

constexpr std::string_view intentPrefix = "intent-";

// intentOp is the change an intent record names.
enum class intentOp { move, copy, trash, restore, purge };

// intentRule is how a start settles a recorded change whose rename ran; intentRules
// holds one row for each operation.
struct intentRule {
    intentOp op;
    std::string_view name;   // the record's "op"
    bool ranWhenFromGone;    // the rename ran once From no longer holds the inode; else once To does
    bool keepsSource;        // the properties at From stay (a copy); else they go
    bool propertiesAtTo;     // the recorded properties end at To; else nowhere
    int listed;              // the trash entry afterwards: 1 listed, -1 not, 0 none involved
};

inline constexpr intentRule intentRules[] = {
    {intentOp::move, "move", false, false, true, 0},
    {intentOp::copy, "copy", false, true, true, 0},
    {intentOp::trash, "trash", false, false, true, 1},
    {intentOp::restore, "restore", false, false, true, -1},
    {intentOp::purge, "purge", true, false, false, -1},
};

// renameIntent records a rename whose store changes follow it: the dead properties it
// carries and, for the trash, the library entry. It is on stable storage before the
// rename runs and removed once the stores are persisted, so a record found at start
// names a change that a crash cut off.
struct renameIntent {
    intentOp Op = intentOp::move;
    std::string From;           // hosted paths; copy: the source, whose properties stay
    std::string To;             // purge: the stage entry the file waits in
    std::string Stage;          // copy: the stage entry renamed onto To
    std::uint64_t Inode = 0;    // of the file or folder renamed
    json::raw Properties;       // the entries To ends with, keyed as properties::subtree gives them
    json::raw Entry;            // trash, restore, purge: the trash entry
};

// pendingIntent owns the record file of one running change. Destroying it removes the
// file, so only a crash leaves a record behind. The removal needs no flush of its own:
// every later change of either store flushes the state directory, and a record that
// comes back after a power cut settles to the state the stores already hold.
class pendingIntent {
public:
    pendingIntent() = default;
    pendingIntent(const rootfs::root& r, std::string name) : root(&r), name(std::move(name)) {}
    pendingIntent(pendingIntent&& o) noexcept : root(std::exchange(o.root, nullptr)), name(std::move(o.name)) {}
    pendingIntent& operator=(pendingIntent&& o) noexcept;
    pendingIntent(const pendingIntent&) = delete;
    pendingIntent& operator=(const pendingIntent&) = delete;
    ~pendingIntent();

private:
    const rootfs::root* root = nullptr;   // borrowed; none when nothing was recorded
    std::string name;
};

// recordIntent writes intent to a fresh file "intent-" plus 32 hex digits in the state
// directory and flushes the file and the directory. Errors: the file system's.
result<pendingIntent> recordIntent(const rootfs::root& root, const renameIntent& intent);

// settleIntents completes each recorded change whose rename ran (both stores as the
// change would have left them, by its intentRule) and drops the others, then removes the
// records. A record that does not decode was cut off before its rename could run.
error settleIntents(const storage& s);

// sweepStages removes the stage entries of the state directory, with everything beneath
// them: uploads, copies and deletions that a crash or forced stop cut off.
error sweepStages(const storage& s);

// sweepProperties drops the entries whose path no longer names a file or folder (the
// trash folder's included), listing only the folders on the way to an entry. Entries
// below a folder that cannot be listed stay.
error sweepProperties(const storage& s);

}  // namespace tolvo
