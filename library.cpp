#include "library.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "media.h"
#include "platform/codec.h"
#include "platform/rootfs.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "properties.h"
#include "storage.h"

namespace tolvo {

json::time libraryTime() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

// libraryOut encodes the installed maps in place, without copying their records.
struct libraryOut {
    std::shared_ptr<const collectionMap> Collections;
    std::shared_ptr<const rundownMap> Rundowns;
    std::shared_ptr<const trashMap> Trash;
    template <class V>
    void fields(V& v) {
        v("collections", Collections);
        v("rundowns", Rundowns);
        v("trash", Trash);
    }
};

// These travel through libraryError, whose kind decides the status.
const error errNoRecord = newError("404 page not found", errKind::notExist);
const error errRundownChanged = newError("The shared rundown was changed by another Tolvo client", errKind::exist);
const error errInvalidRundown = newError("Invalid shared rundown", errKind::invalid);
const error errInvalidCollection = newError("Invalid collection name or type", errKind::invalid);
const error errTagCount = newError("A smart collection requires between 1 and 30 tags", errKind::invalid);

bool isControl(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

bool hasControl(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        auto d = unicode::decode(s, pos);
        if (isControl(d.cp)) return true;
        pos += d.len;
    }
    return false;
}

// sortByLowerName sorts records by the lower-case form of their names, computed once each.
template <class T>
void sortByLowerName(std::vector<T>& list) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); i++) keys.emplace_back(unicode::toLower(list[i].Name), i);
    std::sort(keys.begin(), keys.end());
    std::vector<T> sorted;
    sorted.reserve(list.size());
    for (auto& [key, i] : keys) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
}

void noContent(http::ResponseWriter& w) { w.WriteHeader(204); }

std::string lastElement(std::string_view hosted) {
    auto slash = hosted.rfind('/');
    return std::string(slash == std::string_view::npos ? hosted : hosted.substr(slash + 1));
}

// stringEnd is the index just past the JSON string token that begins at start.
std::size_t stringEnd(std::string_view t, std::size_t start) {
    for (std::size_t i = start + 1; i < t.size(); i++) {
        if (t[i] == '\\') i++;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

std::string stringText(std::string_view token) {
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    return json::parse(token).value.text;
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// itemsReferTo finds what containsPath finds, but scans the text once instead of
// building the document: with every shared rundown read on each trash request, the
// allocations of a parse would dominate. A member name is a string followed by ":".
bool itemsReferTo(const json::raw& items, std::string_view key) {
    std::string_view t = items.text;
    if (!json::valid(t)) return false;
    bool valueIsPath = false;   // the previous token was the name "path" or "tricasterPath"
    for (std::size_t i = 0; i < t.size();) {
        if (isSpaceByte(t[i])) {
            i++;
            continue;
        }
        if (t[i] != '"') {
            valueIsPath = false;
            i++;
            continue;
        }
        auto end = stringEnd(t, i);
        auto token = t.substr(i, end - i);
        auto next = end;
        while (next < t.size() && isSpaceByte(t[next])) next++;
        if (next < t.size() && t[next] == ':') {
            auto name = stringText(token);
            valueIsPath = name == "path" || name == "tricasterPath";
            i = next + 1;
            continue;
        }
        if (valueIsPath && pathKey(cleanLexical(stringText(token))) == key) return true;
        valueIsPath = false;
        i = end;
    }
    return false;
}

}  // namespace

result<std::unique_ptr<sharedLibrary>> loadSharedLibrary(const rootfs::root& root) {
    auto lib = std::make_unique<sharedLibrary>();
    lib->root = &root;
    auto [f, err] = root.openFile(libraryFileName, O_RDONLY, 0);
    if (err.kind() == errKind::notExist) return {std::move(lib), {}};
    if (err) return {nullptr, err};
    limitedReader limited(*f, std::int64_t(maxLibraryBytes));
    auto [content, rerr] = readAll(limited, maxLibraryBytes);
    auto cerr = f->close();
    if (rerr.is(errTooLarge)) return {nullptr, errLibraryTooLarge};
    if (rerr) return {nullptr, rerr};
    if (cerr) return {nullptr, cerr};
    libraryFile file;
    if (json::decode(content, file)) return {nullptr, errLibraryInvalid};
    if (file.Collections) lib->collections = std::make_shared<collectionMap>(std::move(*file.Collections));
    if (file.Rundowns) lib->rundowns = std::make_shared<rundownMap>(std::move(*file.Rundowns));
    if (file.Trash) lib->trash = std::make_shared<trashMap>(std::move(*file.Trash));
    return {std::move(lib), {}};
}

rootfs::commit sharedLibrary::persistLocked(std::shared_ptr<const collectionMap> c,
                                            std::shared_ptr<const rundownMap> r, std::shared_ptr<const trashMap> t) {
    auto [encoded, err] = json::encode(libraryOut{c, r, t});
    if (err) return {false, err};
    if (encoded.size() > maxLibraryBytes) return {false, errLibraryLimit};
    // Raw members sit deeper in the file than in the body that brought them; a file past
    // the reader's nesting limit would stop the next start.
    if (!json::valid(encoded)) return {false, errLibraryTooDeep};
    auto written = replaceFile(*root, libraryFileName, encoded);
    if (!written.done) return written;
    // In place now, so memory shows it even when the flush after the rename failed.
    std::lock_guard view(viewMu);
    collections = std::move(c);
    rundowns = std::move(r);
    trash = std::move(t);
    return written;
}

void sharedLibrary::serve(http::ResponseWriter& w, http::request& r, const storage& store, pathReservations& writes,
                          webdav::LockSystem* locks, std::string_view op) {
    w.Header().set("Content-Type", "application/json");
    if (op == "library/collections") return serveCollections(w, r);
    if (op == "library/rundowns") return serveRundowns(w, r);
    if (op == "library/trash") return serveTrash(w, r, store, writes, locks);
    http::plainError(w, 404, "404 page not found");
}

result<std::string> readLibraryBody(http::request& r) { return readAll(*r.body, maxLibraryBodyBytes); }

int libraryStatus(const error& err) {
    if (err.is(errMediaBusy)) return 423;
    switch (err.kind()) {
    case errKind::notExist: return 404;
    case errKind::exist: return 409;
    case errKind::invalid: return 400;
    case errKind::permission: return 400;
    default: return http::troubleStatus(err, 500);
    }
}

void libraryError(http::ResponseWriter& w, const error& err, std::string_view what) {
    // The system's own message names the file it failed on, often a stage, record or
    // trash entry the client never heard of; what names the thing the client asked for.
    int e = errnoOf(err);
    http::troubleError(w, libraryStatus(err), e ? std::string(what) + ": " + std::strerror(e) : std::string(err.text()));
}

bool validLibraryName(std::string_view name) {
    auto t = unicode::trimSpace(name);
    if (t.empty() || unicode::countCodePoints(t) > maxLibraryNameChars) return false;
    if (t.find("..") != std::string_view::npos || t == ".") return false;
    for (std::size_t pos = 0; pos < t.size();) {
        auto d = unicode::decode(t, pos);
        if (d.cp == '/' || d.cp == '\\' || d.cp == ':' || isControl(d.cp)) return false;
        pos += d.len;
    }
    return true;
}

std::string newLibraryID() { return text::hexLower(codec::randomBytes(16)); }

std::vector<std::string> cleanTags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& tag : tags) {
        auto t = unicode::trimSpace(tag);
        if (t.empty() || unicode::countCodePoints(t) > maxTagChars || hasControl(t)) continue;
        if (!seen.insert(unicode::toLower(t)).second) continue;
        out.emplace_back(t);
    }
    return out;
}

bool validRundown(std::string_view name, std::string_view kind, const json::raw& items,
                  const json::raw& newsSuitePalette, const json::raw& mediaFiles, const json::raw& templateFiles) {
    if (!validLibraryName(name) || (kind != "rundown" && kind != "music")) return false;
    const auto& t = items.text;
    if (t.empty() || t.size() > maxItemsBytes || t[0] != '[' || !json::valid(t)) return false;
    for (const auto* other : {&newsSuitePalette, &mediaFiles, &templateFiles})
        if (!other->text.empty() && !json::valid(other->text)) return false;
    return true;
}

std::string cleanUpdatedBy(std::string_view text) {
    auto t = unicode::trimSpace(text);
    std::size_t pos = 0;
    for (std::size_t n = 0; n < maxUpdatedByChars && pos < t.size(); n++) pos += unicode::decode(t, pos).len;
    return std::string(t.substr(0, pos));
}

std::string cleanLexical(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    while (!p.empty()) {
        auto slash = p.find('/');
        auto part = p.substr(0, slash);
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            parts.push_back(part);
        } else if (!parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else if (!rooted) {
            parts.push_back(part);   // a relative path keeps the ".." it cannot resolve
        }
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); i++) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

bool containsPath(const json::value& v, std::string_view key) {
    if (v.kind == json::kind::array) {
        for (const auto& item : v.items)
            if (containsPath(item, key)) return true;
        return false;
    }
    if (v.kind != json::kind::object) return false;
    for (const auto& [name, member] : v.members) {
        if (member.kind == json::kind::string && (name == "path" || name == "tricasterPath") &&
            pathKey(cleanLexical(member.text)) == key)
            return true;
        if (containsPath(member, key)) return true;
    }
    return false;
}

bool rundownContainsPath(const json::raw& items, std::string_view hostedPath) {
    return itemsReferTo(items, pathKey(hostedPath));
}

std::string trashFilePath(std::string_view id) { return std::string(trashDir) + "/" + std::string(id); }

error moveBack(const rootfs::root& root, std::string_view from, std::string_view to) {
    auto err = root.renameNoReplace(from, to);
    if (err.kind() == errKind::exist) return errExist;
    return err;
}

namespace {

struct collectionList {
    std::vector<sharedCollection> collections;
    template <class V>
    void fields(V& v) {
        v("collections", collections);
    }
};

struct collectionBody {
    std::string Name;
    std::string Kind;
    std::vector<std::string> Tags;
    template <class V>
    void fields(V& v) {
        v("name", Name);
        v("kind", Kind);
        v("tags", Tags);
    }
};

// createCollection prepares the record outside mu and holds it only for the change.
void createCollection(sharedLibrary& lib, http::ResponseWriter& w, http::request& r) {
    collectionBody body;
    if (!decodeLibraryBody(w, r, body)) return;
    auto name = unicode::trimSpace(body.Name);
    if (!validLibraryName(name) || (body.Kind != "manual" && body.Kind != "smart"))
        return libraryError(w, errInvalidCollection);
    // Counted as sent: cleaning may drop tags, but not make a list acceptable.
    if ((body.Kind == "smart" && body.Tags.empty()) || body.Tags.size() > maxCollectionTags) return libraryError(w, errTagCount);
    sharedCollection c{newLibraryID(), std::string(name), body.Kind, cleanTags(body.Tags), lib.now()};
    error err;
    {
        std::lock_guard lock(lib.mu);
        auto next = cloneMap(lib.collections);
        next->emplace(c.ID, c);
        err = lib.persistLocked(std::move(next), lib.rundowns, lib.trash).err;
    }
    if (err) return libraryError(w, err);
    writeMediaJSON(w, c);
}

// deleteCollection holds mu from the lookup to the end, so of two deletes one wins.
void deleteCollection(sharedLibrary& lib, http::ResponseWriter& w, http::request& r) {
    auto id = http::queryValue(r, "id");
    if (id.empty()) return http::plainError(w, 400, "Collection identifier required");
    error err;
    {
        std::lock_guard lock(lib.mu);
        if (!lib.collections->count(id)) {
            err = errNoRecord;
        } else {
            auto next = cloneMap(lib.collections);
            next->erase(id);
            err = lib.persistLocked(std::move(next), lib.rundowns, lib.trash).err;
        }
    }
    if (err) return libraryError(w, err);
    noContent(w);
}

}  // namespace

void sharedLibrary::serveCollections(http::ResponseWriter& w, http::request& r) {
    if (r.method == "POST") return createCollection(*this, w, r);
    if (r.method == "DELETE") return deleteCollection(*this, w, r);
    if (r.method != "GET") return http::plainError(w, 405, "Unsupported collection method");
    std::shared_ptr<const collectionMap> snapshot;
    {
        std::lock_guard lock(viewMu);
        snapshot = collections;
    }
    // An installed map never changes, so the records are copied after the lock is released.
    collectionList out;
    out.collections.reserve(snapshot->size());
    for (const auto& [id, c] : *snapshot) out.collections.push_back(c);
    sortByLowerName(out.collections);
    writeMediaJSON(w, out);
}

namespace {

struct playlistReply {
    sharedRundown playlist;
    template <class V>
    void fields(V& v) {
        v("playlist", playlist);
    }
};

struct playlistList {
    std::vector<sharedRundown> playlists;
    template <class V>
    void fields(V& v) {
        v("playlists", playlists);
    }
};

struct rundownCreate {
    std::string Name;
    std::string Kind;
    json::raw Items;
    json::raw NewsSuitePalette;
    json::raw MediaFiles;
    json::raw TemplateFiles;
    std::string UpdatedBy;
    template <class V>
    void fields(V& v) {
        v("name", Name);
        v("kind", Kind);
        v("items", Items);
        v("newsSuitePalette", NewsSuitePalette);
        v("mediaFiles", MediaFiles);
        v("templateFiles", TemplateFiles);
        v("updatedBy", UpdatedBy);
    }
};

struct rundownUpdate {
    std::string ID;
    std::int64_t ExpectedRevision = 0;
    std::string Name;
    json::raw Items;
    json::raw NewsSuitePalette;
    json::raw MediaFiles;
    json::raw TemplateFiles;
    std::string UpdatedBy;
    template <class V>
    void fields(V& v) {
        v("id", ID);
        v("expectedRevision", ExpectedRevision);
        v("name", Name);
        v("items", Items);
        v("newsSuitePalette", NewsSuitePalette);
        v("mediaFiles", MediaFiles);
        v("templateFiles", TemplateFiles);
        v("updatedBy", UpdatedBy);
    }
};

struct rundownDelete {
    std::string ID;
    template <class V>
    void fields(V& v) {
        v("id", ID);
    }
};

void readRundowns(sharedLibrary& lib, http::ResponseWriter& w, http::request& r) {
    auto id = http::queryValue(r, "id");
    auto kind = http::queryValue(r, "kind");
    std::shared_ptr<const rundownMap> snapshot;
    {
        std::lock_guard lock(lib.viewMu);
        snapshot = lib.rundowns;
    }
    if (!id.empty()) {
        auto it = snapshot->find(id);
        if (it == snapshot->end() || it->second.Unshared) return libraryError(w, errNoRecord);
        return writeMediaJSON(w, playlistReply{it->second});
    }
    playlistList out;
    for (const auto& [key, rec] : *snapshot)
        if (!rec.Unshared && (kind.empty() || rec.Kind == kind)) out.playlists.push_back(rec);
    sortByLowerName(out.playlists);
    writeMediaJSON(w, out);
}

void createRundown(sharedLibrary& lib, http::ResponseWriter& w, http::request& r) {
    rundownCreate body;
    if (!decodeLibraryBody(w, r, body)) return;
    if (!validRundown(body.Name, body.Kind, body.Items, body.NewsSuitePalette, body.MediaFiles, body.TemplateFiles))
        return libraryError(w, errInvalidRundown);
    sharedRundown rec;
    rec.ID = newLibraryID();
    rec.Kind = body.Kind;
    rec.Name = std::string(unicode::trimSpace(body.Name));
    rec.Items = std::move(body.Items);
    rec.NewsSuitePalette = std::move(body.NewsSuitePalette);
    rec.MediaFiles = std::move(body.MediaFiles);
    rec.TemplateFiles = std::move(body.TemplateFiles);
    rec.Revision = 1;
    rec.UpdatedAt = lib.now();
    rec.UpdatedBy = cleanUpdatedBy(body.UpdatedBy);
    error err;
    {
        std::lock_guard lock(lib.mu);
        auto next = cloneMap(lib.rundowns);
        next->emplace(rec.ID, rec);
        err = lib.persistLocked(lib.collections, std::move(next), lib.trash).err;
    }
    if (err) return libraryError(w, err);
    writeMediaJSON(w, playlistReply{std::move(rec)});
}

// updateRundown holds mu from the lookup through the revision test to the end of the
// persist, so of two updates based on one revision exactly one succeeds.
void updateRundown(sharedLibrary& lib, http::ResponseWriter& w, http::request& r) {
    rundownUpdate body;
    if (!decodeLibraryBody(w, r, body)) return;
    sharedRundown rec;
    error err;
    {
        std::lock_guard lock(lib.mu);
        auto it = lib.rundowns->find(body.ID);
        // Clients rely on this order of refusals: 404, then 409, then 400.
        if (it == lib.rundowns->end() || it->second.Unshared) {
            err = errNoRecord;
        } else if (it->second.Revision != body.ExpectedRevision) {
            err = errRundownChanged;
        } else if (!validRundown(body.Name, it->second.Kind, body.Items, body.NewsSuitePalette, body.MediaFiles,
                                 body.TemplateFiles)) {
            err = errInvalidRundown;
        } else {
            rec = it->second;
            rec.Name = std::string(unicode::trimSpace(body.Name));
            // Members left out of the body are dropped: the body is the whole new content.
            rec.Items = std::move(body.Items);
            rec.NewsSuitePalette = std::move(body.NewsSuitePalette);
            rec.MediaFiles = std::move(body.MediaFiles);
            rec.TemplateFiles = std::move(body.TemplateFiles);
            rec.UpdatedBy = cleanUpdatedBy(body.UpdatedBy);
            rec.Revision++;
            rec.UpdatedAt = lib.now();
            auto next = cloneMap(lib.rundowns);
            (*next)[rec.ID] = rec;
            err = lib.persistLocked(lib.collections, std::move(next), lib.trash).err;
        }
    }
    if (err) return libraryError(w, err);
    writeMediaJSON(w, playlistReply{std::move(rec)});
}

// unshareRundown keeps the record for good, hidden; it asks for no revision.
void unshareRundown(sharedLibrary& lib, http::ResponseWriter& w, http::request& r) {
    rundownDelete body;
    if (!decodeLibraryBody(w, r, body)) return;
    error err;
    {
        std::lock_guard lock(lib.mu);
        auto it = lib.rundowns->find(body.ID);
        if (it == lib.rundowns->end() || it->second.Unshared) {
            err = errNoRecord;
        } else {
            auto rec = it->second;
            rec.Unshared = true;
            rec.Revision++;
            rec.UpdatedAt = lib.now();
            auto next = cloneMap(lib.rundowns);
            (*next)[rec.ID] = std::move(rec);
            err = lib.persistLocked(lib.collections, std::move(next), lib.trash).err;
        }
    }
    if (err) return libraryError(w, err);
    noContent(w);
}

}  // namespace

void sharedLibrary::serveRundowns(http::ResponseWriter& w, http::request& r) {
    if (r.method == "GET") return readRundowns(*this, w, r);
    if (r.method == "POST") return createRundown(*this, w, r);
    if (r.method == "PATCH") return updateRundown(*this, w, r);
    if (r.method == "DELETE") return unshareRundown(*this, w, r);
    http::plainError(w, 405, "Unsupported rundown method");
}

namespace {

struct trashList {
    std::vector<trashedMedia> items;
    template <class V>
    void fields(V& v) {
        v("items", items);
    }
};

struct trashBody {
    std::string Path;
    template <class V>
    void fields(V& v) {
        v("path", Path);
    }
};

struct restoreBody {
    std::string ID;
    template <class V>
    void fields(V& v) {
        v("id", ID);
    }
};

}  // namespace

void sharedLibrary::serveTrash(http::ResponseWriter& w, http::request& r, const storage& store,
                               pathReservations& writes, webdav::LockSystem* locks) {
    // The path an entry had, for a message: the client names entries by identifier.
    auto trashedPath = [&](const std::string& id) {
        std::lock_guard lock(viewMu);
        auto it = trash->find(id);
        return it == trash->end() ? id : it->second.Path;
    };
    if (r.method == "GET") {
        std::shared_ptr<const trashMap> snapshot;
        {
            std::lock_guard lock(viewMu);
            snapshot = trash;
        }
        trashList out;
        out.items.reserve(snapshot->size());
        for (const auto& [id, e] : *snapshot) out.items.push_back(e);
        std::sort(out.items.begin(), out.items.end(),
                  [](const trashedMedia& a, const trashedMedia& b) { return a.DeletedAt > b.DeletedAt; });
        return writeMediaJSON(w, out);
    }
    if (r.method == "POST") {
        trashBody body;
        if (!decodeLibraryBody(w, r, body)) return;
        auto [entry, err] = trashFile(store, writes, body.Path);
        if (err) return libraryError(w, err, "Could not move " + text::quoteName(body.Path) + " to the trash");
        // A lock of the trashed path would refuse a new file there for as long as it lasts.
        if (locks) locks->Remove(clock::now(), "/" + entry.Path);
        return writeMediaJSON(w, entry);
    }
    if (r.method == "PUT") {
        restoreBody body;
        if (!decodeLibraryBody(w, r, body)) return;
        auto path = trashedPath(body.ID);
        auto [entry, err] = restoreFile(store, writes, body.ID);
        if (err) return libraryError(w, err, "Could not restore " + text::quoteName(path) + " from the trash");
        return writeMediaJSON(w, entry);
    }
    if (r.method == "DELETE") {
        auto id = http::queryValue(r, "id");
        if (id.empty()) return http::plainError(w, 400, "Trash item identifier required");
        auto path = trashedPath(id);
        if (auto err = deleteTrashFile(store, id))
            return libraryError(w, err, "Could not delete " + text::quoteName(path) + " from the trash");
        return noContent(w);
    }
    http::plainError(w, 405, "Unsupported trash method");
}

namespace {

// recordTrashIntent writes the record of a trash, restore or purge before its rename.
result<pendingIntent> recordTrashIntent(const storage& store, intentOp op, const std::string& from,
                                        const std::string& to, std::uint64_t inode, const trashedMedia& entry) {
    auto [entries, err] = encodeProperties(store.props->subtree(pathKey(from), true));
    if (err) return {{}, err};
    auto [text, jerr] = json::encode(entry);
    if (jerr) return {{}, jerr};
    return recordIntent(*store.root,
                        {op, from, to, "", inode, json::raw{std::move(entries)}, json::raw{std::move(text)}});
}

// undoMove puts back what a rename moved, flushed, when a later step of the same change
// fails before its commit; the record it leaves behind is then never needed.
void undoMove(const rootfs::renamed& moved) {
    if (!moved.undo()) moved.flush();
}

}  // namespace

error sharedLibrary::settleEntry(const trashedMedia& entry, bool listed) {
    std::lock_guard lock(mu);
    if (trash->contains(entry.ID) == listed) return {};
    auto next = cloneMap(trash);
    if (listed) next->emplace(entry.ID, entry);
    else next->erase(entry.ID);
    return persistLocked(collections, rundowns, std::move(next)).err;
}

// Every step below is undone in reverse order when a later one fails; the results of
// the undoing steps cannot be reported, since the first failure is the answer. The
// intent record covers a crash between the steps, and goes on every other exit.
// The reservation holds the media's key for the whole move, so no PUT, MOVE or DELETE of
// the same media runs beside it.
result<trashedMedia> sharedLibrary::trashFile(const storage& store, pathReservations& writes, std::string_view path) {
    auto [hosted, perr] = diskPath("/" + std::string(path));
    if (perr || hosted == ".") return {{}, errInvalid};
    reservation held(writes, {pathKey(hosted)});
    if (!held) return {{}, errMediaBusy};
    auto [info, cerr] = store.check(hosted);
    if (cerr) return {{}, cerr};
    if (!info.isRegular()) return {{}, errPermission};

    std::lock_guard lock(mu);
    auto key = pathKey(hosted);
    for (const auto& [id, rundown] : *rundowns) {
        if (rundown.Unshared || !itemsReferTo(rundown.Items, key)) continue;
        return {{}, wrapError("media is referenced by shared rundown " + text::quoteName(rundown.Name), errExist)};
    }
    auto id = newLibraryID();
    auto target = trashFilePath(id);
    trashedMedia entry{id, hosted, lastElement(hosted), info.size, now()};
    // The record's flush of the state directory also makes a new trash folder durable.
    if (auto err = root->mkdirAll(trashDir, 0700)) return {{}, err};
    auto [intent, ierr] = recordTrashIntent(store, intentOp::trash, hosted, target, info.ino, entry);
    if (ierr) return {{}, ierr};
    auto renamed = root->renameHeld(hosted, target, false);
    if (renamed.err) return {{}, renamed.err};
    const auto& moved = renamed.value;
    auto& props = *store.props;
    const std::string& home = hosted;   // a lambda may not capture a structured binding everywhere
    auto fail = [&](const error& err, bool propsMoved) -> result<trashedMedia> {
        if (propsMoved) props.relocate(target, home, true, true);
        undoMove(moved);
        return {{}, err};
    };
    if (auto err = ownStep(moved.flush())) return fail(err, false);
    if (auto relocated = props.relocate(hosted, target, true, true)) return fail(relocated.err, relocated.done);
    auto next = cloneMap(trash);
    next->emplace(id, entry);
    // Once the library lists the entry the change stands, and a failed flush is only told.
    auto listed = persistLocked(collections, rundowns, std::move(next));
    if (listed && !listed.done) return fail(listed.err, true);
    return {std::move(entry), listed.err};
}

result<trashedMedia> sharedLibrary::restoreFile(const storage& store, pathReservations& writes, std::string_view id) {
    std::lock_guard lock(mu);
    auto it = trash->find(std::string(id));
    if (it == trash->end()) return {{}, errNotExist};
    auto entry = it->second;
    auto [hosted, perr] = diskPath("/" + entry.Path);
    if (perr) return {{}, perr};
    reservation held(writes, {pathKey(hosted)});
    if (!held) return {{}, errMediaBusy};
    auto checked = store.check(hosted);
    if (!checked.err) return {{}, errExist};
    if (checked.err.kind() != errKind::notExist) return {{}, checked.err};

    auto source = trashFilePath(entry.ID);
    auto [file, serr] = root->lstat(source);
    if (serr) return {{}, serr};
    auto [intent, ierr] = recordTrashIntent(store, intentOp::restore, source, hosted, file.ino, entry);
    if (ierr) return {{}, ierr};
    // The folder is not recreated: a removed folder fails here with the not-exist kind.
    auto renamed = root->renameHeld(source, hosted, false);
    if (renamed.err) return {{}, renamed.err.kind() == errKind::exist ? errExist : renamed.err};
    const auto& moved = renamed.value;
    auto& props = *store.props;
    const std::string& home = hosted;   // a lambda may not capture a structured binding everywhere
    auto fail = [&](const error& err, bool propsMoved) -> result<trashedMedia> {
        if (propsMoved) props.relocate(home, source, true, true);
        undoMove(moved);
        return {{}, err};
    };
    if (auto err = ownStep(moved.flush())) return fail(err, false);
    if (auto relocated = props.relocate(source, hosted, true, true)) return fail(relocated.err, relocated.done);
    auto next = cloneMap(trash);
    next->erase(entry.ID);
    auto unlisted = persistLocked(collections, rundowns, std::move(next));
    if (unlisted && !unlisted.done) return fail(unlisted.err, true);
    return {std::move(entry), unlisted.err};
}

error sharedLibrary::deleteTrashFile(const storage& store, std::string_view id) {
    std::lock_guard lock(mu);
    auto it = trash->find(std::string(id));
    if (it == trash->end()) return errNotExist;
    auto entry = it->second;
    auto source = trashFilePath(entry.ID);
    auto key = pathKey(source);
    auto stage = stageName();
    auto& props = *store.props;
    auto saved = props.list(key);
    auto putBack = [&] {
        if (saved->empty()) return;
        props.update([&](propertyMap& m) {
            m[key] = saved;
            return error();
        });
    };

    // A trash file removed from outside the server must not pin its entry for ever: the
    // deletion then only drops the entry and its properties.
    bool gone = false;
    pendingIntent intent;
    rootfs::renamed moved;
    if (auto [file, serr] = root->lstat(source); serr) {
        if (serr.kind() != errKind::notExist) return serr;
        gone = true;
    } else {
        auto recorded = recordTrashIntent(store, intentOp::purge, source, stage, file.ino, entry);
        if (recorded.err) return recorded.err;
        intent = std::move(recorded.value);
        auto renamed = root->renameHeld(source, stage, false);
        if (renamed.err) {
            if (renamed.err.kind() != errKind::notExist) return renamed.err;
            gone = true;
        } else if (moved = std::move(renamed.value); auto ferr = ownStep(moved.flush())) {
            // Flushed before the entry goes, so the trash never keeps a file it does not list.
            undoMove(moved);
            return ferr;
        }
    }
    auto moveBack = [&] {
        if (!gone) undoMove(moved);
    };
    // A step whose rename ran stands; only its failed flush is told at the end.
    auto dropped = props.relocate(source, "", true, true);
    if (dropped && !dropped.done) {
        moveBack();
        return dropped.err;
    }
    auto next = cloneMap(trash);
    next->erase(entry.ID);
    auto unlisted = persistLocked(collections, rundowns, std::move(next));
    if (unlisted && !unlisted.done) {
        putBack();
        moveBack();
        return unlisted.err;
    }
    auto late = dropped.err ? dropped.err : unlisted.err;
    if (gone) return late;
    auto rmErr = root->remove(stage);
    if (!rmErr) return late;
    auto back = cloneMap(trash);
    back->emplace(entry.ID, entry);
    persistLocked(collections, rundowns, std::move(back));
    putBack();
    moveBack();
    return rmErr;
}

}  // namespace tolvo
