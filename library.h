#pragma once
// The shared library: collections, rundowns and playlists with revisions, and the
// trash, kept whole in memory and in ".tolvo-server/library.json".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tolvo {

namespace rootfs {
class root;
}
class service;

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

// sharedLibrary is the store, owned by the storage. Lock order: mu before the mutex of
// properties. Installed maps are never changed in place.
class sharedLibrary {
public:
    std::mutex mu;
    const rootfs::root* root = nullptr;                                   // borrowed
    std::shared_ptr<const collectionMap> collections = std::make_shared<collectionMap>();   // guarded by mu
    std::shared_ptr<const rundownMap> rundowns = std::make_shared<rundownMap>();            // guarded by mu
    std::shared_ptr<const trashMap> trash = std::make_shared<trashMap>();                   // guarded by mu

    // persistLocked writes the three maps by stage file, flush and rename, then installs
    // them; the caller holds mu. A failure changes neither memory nor the file.
    // serve answers a media API request whose path, after "/tolvo-media/v1/", is op
    // (it begins with "library/"); s gives the trash the storage and the reservations.
    void serve(http::ResponseWriter& w, http::request& r, service& s, std::string_view op);

    error persistLocked(std::shared_ptr<const collectionMap> c, std::shared_ptr<const rundownMap> r,
                        std::shared_ptr<const trashMap> t);
};

// loadSharedLibrary reads "library.json" through root; a missing file is an empty library.
result<std::unique_ptr<sharedLibrary>> loadSharedLibrary(const rootfs::root& root);

}  // namespace tolvo
