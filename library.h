#pragma once
// The shared library: collections, rundowns and playlists with revisions, and the
// trash, kept whole in memory and in ".tolvo-server/library.json".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/rootfs.h"

namespace tolvo {

namespace webdav {
class LockSystem;
}
class pathReservations;
class storage;

constexpr std::size_t maxLibraryBytes = 33554432;
constexpr std::string_view libraryFileName = ".tolvo-server/library.json";

struct sharedCollection {
    std::string ID;
    std::string Name;
    std::string Kind;
    std::vector<std::string> Tags;
    json::time CreatedAt{};
    template <class V>
    void fields(V& v) {
        v("id", ID);
        v("name", Name);
        v("kind", Kind);
        v("tags", Tags, json::omitEmpty);
        v("createdAt", CreatedAt);
    }
};

struct sharedRundown {
    std::string ID;
    std::string Kind;
    std::string Name;
    json::raw Items;
    json::raw NewsSuitePalette;
    json::raw MediaFiles;
    json::raw TemplateFiles;
    std::int64_t Revision = 0;
    json::time UpdatedAt{};
    std::string UpdatedBy;
    bool Unshared = false;
    template <class V>
    void fields(V& v) {
        v("id", ID);
        v("kind", Kind);
        v("name", Name);
        v("items", Items);
        v("newsSuitePalette", NewsSuitePalette, json::omitEmpty);
        v("mediaFiles", MediaFiles, json::omitEmpty);
        v("templateFiles", TemplateFiles, json::omitEmpty);
        v("revision", Revision);
        v("updatedAt", UpdatedAt);
        v("updatedBy", UpdatedBy, json::omitEmpty);
        v("unshared", Unshared, json::omitEmpty);
    }
};

struct trashedMedia {
    std::string ID;
    std::string Path;
    std::string Name;
    std::int64_t Size = 0;
    json::time DeletedAt{};
    template <class V>
    void fields(V& v) {
        v("id", ID);
        v("path", Path);
        v("name", Name);
        v("size", Size);
        v("deletedAt", DeletedAt);
    }
};

using collectionMap = std::map<std::string, sharedCollection>;
using rundownMap = std::map<std::string, sharedRundown>;
using trashMap = std::map<std::string, trashedMedia>;

// libraryFile is the form of "library.json"; an absent or null member loads as empty.
struct libraryFile {
    std::optional<collectionMap> Collections;
    std::optional<rundownMap> Rundowns;
    std::optional<trashMap> Trash;
    template <class V>
    void fields(V& v) {
        v("collections", Collections);
        v("rundowns", Rundowns);
        v("trash", Trash);
    }
};

inline const error errLibraryTooLarge = newError("shared media library exceeds its storage limit");
inline const error errLibraryInvalid = newError("shared media library is invalid");
inline const error errLibraryLimit = newError("shared media library storage limit reached");
// errLibraryTooDeep: a change nested deeper than the start could read the file back.
inline const error errLibraryTooDeep = newError("shared media library item is nested too deeply", errKind::invalid);
// errMediaBusy: a running change (a WebDAV request or another trash operation) holds the
// path of the media; answered 423.
inline const error errMediaBusy = newError("Another operation is modifying this media");

constexpr std::size_t maxLibraryBodyBytes = 8388608;
constexpr std::size_t maxLibraryNameChars = 120;
constexpr std::size_t maxCollectionTags = 30;
constexpr std::size_t maxTagChars = 100;
constexpr std::size_t maxUpdatedByChars = 100;
constexpr std::size_t maxItemsBytes = 8388608;
constexpr std::string_view trashDir = ".tolvo-server/trash";

// libraryTime is the clock of the library: now in UTC.
json::time libraryTime();

// sharedLibrary is the store, owned by the storage. Lock order: mu before the mutex of
// properties; the mutex of the path reservations is only ever taken briefly inside mu.
// mu orders the changes and is held across their file writes; the maps change only under
// mu and viewMu together, so a change reads them under mu alone, and a listing takes
// viewMu alone, just to copy a pointer, so that it never waits for a write.
// Installed maps are never changed in place, so a record copied out stays valid.
class sharedLibrary {
public:
    std::mutex mu;
    std::mutex viewMu;
    const rootfs::root* root = nullptr;                                   // borrowed
    std::shared_ptr<const collectionMap> collections = std::make_shared<collectionMap>();   // see mu
    std::shared_ptr<const rundownMap> rundowns = std::make_shared<rundownMap>();            // see mu
    std::shared_ptr<const trashMap> trash = std::make_shared<trashMap>();                   // see mu
    json::time (*now)() = &libraryTime;   // tests move time

    // serve answers a media API request whose path, after "/tolvo-media/v1/", is op
    // (it begins with "library/"); the trash moves files of store while it holds their
    // path keys in writes. Every reply carries "Content-Type" "application/json" unless
    // it is a plain error.
    void serve(http::ResponseWriter& w, http::request& r, const storage& store, pathReservations& writes,
               webdav::LockSystem* locks, std::string_view op);

    // persistLocked writes the three maps by stage file, flush and rename, then installs
    // them; the caller holds mu. Once the rename has run they are installed whatever the
    // flush after it returns; a failure before it (errLibraryLimit past 32 MiB, or the
    // file system's error) changes neither memory nor the file.
    rootfs::commit persistLocked(std::shared_ptr<const collectionMap> c, std::shared_ptr<const rundownMap> r,
                        std::shared_ptr<const trashMap> t);

    // serveCollections lists (GET), creates (POST) and deletes (DELETE ?id=) collections.
    void serveCollections(http::ResponseWriter& w, http::request& r);
    // serveRundowns reads or lists (GET ?id= / ?kind=), creates (POST), updates under the
    // revision check (PATCH) and unshares (DELETE) rundowns; the id of PATCH and DELETE
    // comes from the body only.
    void serveRundowns(http::ResponseWriter& w, http::request& r);
    // serveTrash lists (GET), trashes (POST), restores (PUT) and deletes for good
    // (DELETE ?id=); failures of the file operations are answered by libraryError. A
    // trashed file's locks go (locks names paths as the WebDAV handler does: "/" and the
    // hosted path; may be null).
    void serveTrash(http::ResponseWriter& w, http::request& r, const storage& store, pathReservations& writes,
                    webdav::LockSystem* locks);

    // trashFile moves the regular file at the client's hosted path (no leading slash)
    // into the trash with its dead properties and returns the new entry. Errors:
    // errInvalid for a bad path or the root, the check's errors (not-exist kind for a
    // missing file), errPermission for anything but a regular file, errMediaBusy while
    // another change holds the path, the exist kind when a shared rundown refers to the
    // file, and the file system's errors. A failure leaves file, properties and library
    // as they were.
    result<trashedMedia> trashFile(const storage& store, pathReservations& writes, std::string_view path);
    // restoreFile moves the entry's file and properties back to its hosted path and
    // returns the entry. Errors: errNotExist for an unknown id, errExist when something
    // occupies the path (never replaced), the not-exist kind when its folder is gone,
    // errMediaBusy, and the file system's errors; the entry then stays.
    result<trashedMedia> restoreFile(const storage& store, pathReservations& writes, std::string_view id);
    // settleEntry lists entry in the trash (listed) or drops it, as a start completes a
    // trash, restore or purge that a crash cut off; nothing is written when the trash
    // already holds it so.
    error settleEntry(const trashedMedia& entry, bool listed);
    // deleteTrashFile removes the entry, its file and its properties for good, or leaves
    // all three. Errors: errNotExist for an unknown id, the file system's errors.
    error deleteTrashFile(const storage& store, std::string_view id);
};

// loadSharedLibrary reads "library.json" through root; a missing file is an empty
// library. Errors: errLibraryTooLarge past 32 MiB, errLibraryInvalid when it does not
// decode (an empty file included), the open or read error.
result<std::unique_ptr<sharedLibrary>> loadSharedLibrary(const rootfs::root& root);

// cloneMap copies an installed map so that a change can alter the copy.
template <class M>
std::shared_ptr<M> cloneMap(const std::shared_ptr<const M>& source) {
    return std::make_shared<M>(*source);
}

// readLibraryBody reads the whole request body; errTooLarge past 8 MiB.
result<std::string> readLibraryBody(http::request& r);

// decodeLibraryBody decodes exactly one JSON value of the body into target, refusing
// members target does not define; on any failure it answers 400 "Invalid shared media
// library request" and returns false.
template <class T>
bool decodeLibraryBody(http::ResponseWriter& w, http::request& r, T& target) {
    auto [body, err] = readLibraryBody(r);
    if (!err) err = json::decode(body, target, json::options{true});
    if (!err) return true;
    http::plainError(w, 400, "Invalid shared media library request");
    return false;
}

// libraryStatus maps an error to its reply status: errMediaBusy 423, then by kind:
// not-exist 404, exist 409, invalid 400, permission 400, the server's own trouble by
// http::troubleStatus (503, 500, 507), anything else 500.
int libraryStatus(const error& err);
// libraryError answers a failed change with libraryStatus and the error's own text; an
// error of the operating system is told as what (the client's own path or the library)
// and the system's reason, never by the internal file it happened on.
void libraryError(http::ResponseWriter& w, const error& err,
                  std::string_view what = "Could not save the shared media library");

// validLibraryName: after trimming, 1 to 120 code points, not "." or "..", no "/", "\",
// ":", no "..", no control character (C0, DEL, C1).
bool validLibraryName(std::string_view name);

// newLibraryID is 32 lowercase hex digits of 16 random bytes.
std::string newLibraryID();

// cleanTags trims each tag and drops the empty, the over-long (past 100 code points),
// those holding a control character and later case-insensitive duplicates; the order stays.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags);

// validRundown: a valid name, kind "rundown" or "music", items a JSON array of at most
// 8 MiB, and each other raw member empty or valid JSON.
bool validRundown(std::string_view name, std::string_view kind, const json::raw& items,
                  const json::raw& newsSuitePalette, const json::raw& mediaFiles, const json::raw& templateFiles);

// cleanUpdatedBy trims the text and keeps at most its first 100 code points.
std::string cleanUpdatedBy(std::string_view text);

// cleanLexical collapses repeated slashes, drops "." elements, removes an element
// together with a following "..", and drops a trailing slash; a leading slash stays.
// The empty text becomes ".".
std::string cleanLexical(std::string_view p);

// rundownContainsPath is true when a "path" or "tricasterPath" string member at any
// depth of the items, cleaned lexically, has the path key of hostedPath. Items that do
// not parse refer to nothing.
bool rundownContainsPath(const json::raw& items, std::string_view hostedPath);
// containsPath walks a decoded value for a reference whose path key is key.
bool containsPath(const json::value& v, std::string_view key);

// trashFilePath is where the trash keeps the file of an entry.
std::string trashFilePath(std::string_view id);

// moveBack renames from to a hosted path that must still be free: an occupied target
// fails with errExist and is never replaced.
error moveBack(const rootfs::root& root, std::string_view from, std::string_view to);

}  // namespace tolvo
