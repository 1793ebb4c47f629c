#pragma once
// The dead-property store: every WebDAV dead property of the hosted folder by path
// key, held in memory and persisted whole in ".tolvo-server/properties.json".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/rootfs.h"
#include "platform/webdav.h"

namespace tolvo {

constexpr std::size_t maxPropertiesBytes = 4194304;
constexpr std::string_view propertiesFile = ".tolvo-server/properties.json";
constexpr std::string_view mediaNamespace = "urn:tolvo:media:v1";

// catalogProperty holds the media catalog; infoProperty is computed from the analysis
// cache and never stored. Both share one namespace.
inline const webdav::XMLName catalogProperty{std::string(mediaNamespace), "tolvo-catalog"};
inline const webdav::XMLName infoProperty{catalogProperty.Space, "tolvo-info"};

using propertyList = std::vector<webdav::Property>;
// propertyMap is one installed generation: neither the map nor a list changes once installed.
using propertyMap = std::map<std::string, std::shared_ptr<const propertyList>>;

inline const error errInvalidPropertiesFile = newError("invalid WebDAV properties file");
inline const error errPropertyLimit = newError("WebDAV property storage limit reached");

// properties is the store, owned by the storage. mu orders the changes and guards the
// file: it is held across the file write of a change. viewMu guards items, only for as
// long as it takes to read or swap the pointer, so a reader never waits for a write.
class properties {
public:
    std::mutex mu;
    std::mutex viewMu;
    const rootfs::root* root = nullptr;                                      // borrowed
    std::shared_ptr<const propertyMap> items = std::make_shared<propertyMap>();  // guarded by viewMu, changed under mu too

    // update copies the map, lets change alter the copy (it must not call the store
    // nor change a list in place), writes the file by stage file, flush and rename, and
    // installs the copy once the rename has run, whatever the flush after it returns, so
    // memory always shows what the file holds. A change that leaves the map as it was
    // writes nothing. A failure before the rename changes neither memory nor disk.
    rootfs::commit update(const std::function<error(propertyMap&)>& change);
    // relocate drops, moves or copies the properties of source and, when deep, of every
    // path beneath it; an empty target drops them. It is one update.
    rootfs::commit relocate(std::string_view source, std::string_view target, bool remove, bool deep);
    // subtree returns the entries at the path key and, when deep, beneath it, keyed
    // relative to it: "" for key itself, "/clip" for key + "/clip".
    propertyMap subtree(std::string_view key, bool deep);
    // holds is true when an entry lies at or beneath the path key.
    bool holds(std::string_view key);
    // install drops the entries at or beneath the path key dropped (none when empty) and
    // at or beneath target, then puts entries, keyed as subtree returns them, at target
    // (none when target is empty). It is one update, and running it twice changes nothing
    // more, so a start may repeat what a crash cut off.
    rootfs::commit install(std::string_view dropped, std::string_view target, const propertyMap& entries);
    // list returns the properties stored under a path key (never null).
    std::shared_ptr<const propertyList> list(const std::string& key);
    // snapshot returns the installed generation (never null), which never changes.
    std::shared_ptr<const propertyMap> snapshot();
};

// folderProperties reads one generation of the store for the children of a folder, so
// that a listing takes the store's lock once and, for a folder with no entry beneath
// it, looks up nothing.
class folderProperties {
public:
    folderProperties(properties& store, const std::string& folderKey);   // "." for the top
    // find gives the properties of a child by its name; null when it has none.
    const propertyList* find(std::string_view child) const;

private:
    std::shared_ptr<const propertyMap> items;
    std::string prefix;      // the folder's key and "/", empty for the top
    bool anyBelow = false;   // items holds an entry beneath the folder
};

// loadProperties reads "properties.json" through root; a missing file is an empty store.
result<std::unique_ptr<properties>> loadProperties(const rootfs::root& root);

// encodeProperties and decodeProperties are the file's form.
result<std::string> encodeProperties(const propertyMap& m);
result<propertyMap> decodeProperties(std::string_view text);

// beneath is true when key equals base or lies below it ("media/clip" is not below "media/cl").
bool beneath(std::string_view key, std::string_view base);

}  // namespace tolvo
