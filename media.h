#pragma once
// The media API under "/tolvo-media/v1/" and the catalog record of tags and cue
// points that it keeps as a dead property of each media file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/webdav.h"

namespace tolvo {

class mediaAnalysis;
class pathReservations;
class storage;

constexpr std::string_view mediaPrefix = "/tolvo-media/v1/";

constexpr std::size_t maxTags = 30;
constexpr std::size_t maxTagCodePoints = 100;
constexpr std::size_t maxMediaPatchBytes = 16384;

inline const error errMediaConflict = newError("tags changed on the server; reload before saving");
inline const error errInvalidCatalog = newError("invalid stored media catalog metadata");

// cuePoints are stored as given; only valid checks their order and bounds.
struct cuePoints {
    double In = 0;
    double Out = 0;
    double Duration = 0;
    double Gain = 0;
    std::optional<std::int64_t> Auto;   // ordinal of automatically produced points
    template <class V>
    void fields(V& v) {
        v("in", In);
        v("out", Out);
        v("duration", Duration);
        v("gain", Gain);
        v("auto", Auto, json::omitEmpty);
    }
};

// mediaCatalog is the record of one file. Tagged stays true once any change supplied
// a tag list, even an empty one.
struct mediaCatalog {
    std::vector<std::string> Tags;
    bool Tagged = false;
    std::optional<cuePoints> Points;
    template <class V>
    void fields(V& v) {
        v("tags", Tags, json::omitEmpty);
        v("tagged", Tagged);
        v("points", Points);
    }
};

// mediaPatch is the body of a catalog change; an absent or null member leaves that
// part alone.
struct mediaPatch {
    std::optional<std::vector<std::string>> Tags;
    std::optional<std::vector<std::string>> ExpectedTags;
    std::optional<cuePoints> Points;
    bool OnlyIfMissing = false;
    template <class V>
    void fields(V& v) {
        v("tags", Tags);
        v("expectedTags", ExpectedTags);
        v("points", Points);
        v("onlyIfMissing", OnlyIfMissing);
    }
};

// validTags is true for an absent list, or at most 30 tags, each non-empty, without
// surrounding white space, at most 100 code points and without control characters.
bool validTags(const std::optional<std::vector<std::string>>& tags);

// valid is true when the patch changes tags or points, both tag lists pass validTags
// and the points satisfy 0 <= in < out <= duration, -24 <= gain <= 6, auto >= 0;
// a NaN fails every comparison.
bool valid(const mediaPatch& p);

// readCatalog decodes the first catalog property of a path key's list; no property is
// the empty record. A property that is not Base64 of the record's JSON is
// errInvalidCatalog. The caller holds the list read-only (installed lists never change).
result<mediaCatalog> readCatalog(const std::vector<webdav::Property>& list);

// catalogPropertyOf encodes the record as the stored dead property (Base64 of its JSON).
result<webdav::Property> catalogPropertyOf(const mediaCatalog& c);

// writeCatalog applies a patch that passed valid to the record of path key key, in one
// update of the property store, and returns the record as now stored. Errors:
// errMediaConflict when the expected tags differ, errInvalidCatalog, and the store's
// own; on any error nothing is written. The caller holds the path key's reservation.
result<mediaCatalog> writeCatalog(const storage& s, const std::string& key, const mediaPatch& patch);

// writeMediaJSON sets "Content-Type" "application/json" and writes the encoded value
// and a newline; it sets no status. When encoding fails nothing is written.
template <class T>
void writeMediaJSON(http::ResponseWriter& w, const T& value) {
    w.Header().set("Content-Type", "application/json");
    auto [encoded, err] = json::encode(value);
    if (err) return;
    encoded += '\n';
    writeString(w, encoded);
}

// mediaExists is true when name is an existing regular file; otherwise it has
// answered 404 "Media file not found".
bool mediaExists(const storage& store, http::ResponseWriter& w, std::string_view name);

// serveMedia answers one media API request, whose path begins with mediaPrefix; every
// reply carries "X-Tolvo-Media-API" "1". Changes hold their path keys in writes; the
// trash drops the locks of what it moves away through locks (may be null); the
// analysis engine may be null (then analyses answer 503). After the client has gone
// during an analysis it writes nothing.
void serveMedia(const storage& store, pathReservations& writes, webdav::LockSystem* locks, mediaAnalysis* analysis,
                http::ResponseWriter& w, http::request& r);

}  // namespace tolvo
