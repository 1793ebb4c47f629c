#include "properties.h"

#include "analysis.h"
#include "platform/codec.h"
#include "platform/json.h"
#include "platform/rootfs.h"
#include "storage.h"

namespace tolvo {

namespace {

struct storedName {
    std::string Space;
    std::string Local;
    template <class V>
    void fields(V& v) {
        v("Space", Space);
        v("Local", Local);
    }
};

struct storedProperty {
    storedName XMLName;
    std::string Lang;
    std::optional<std::string> InnerXML;   // Base64; null when the value has no bytes
    template <class V>
    void fields(V& v) {
        v("XMLName", XMLName);
        v("Lang", Lang);
        v("InnerXML", InnerXML);
    }
};

using storedMap = std::map<std::string, std::vector<storedProperty>>;

}  // namespace

bool beneath(std::string_view key, std::string_view base) {
    return key == base || (key.size() > base.size() && key.starts_with(base) && key[base.size()] == '/');
}

result<std::string> encodeProperties(const propertyMap& m) {
    storedMap out;
    for (const auto& [key, list] : m) {
        auto& stored = out[key];
        for (const auto& p : *list) {
            storedProperty sp{{p.XMLName.Space, p.XMLName.Local}, p.Lang, std::nullopt};
            if (!p.InnerXML.empty()) sp.InnerXML = codec::base64(p.InnerXML);
            stored.push_back(std::move(sp));
        }
    }
    return json::encode(out);
}

result<propertyMap> decodeProperties(std::string_view text) {
    auto trimmed = text;
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.front()) != std::string_view::npos)
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.back()) != std::string_view::npos)
        trimmed.remove_suffix(1);
    storedMap in;
    if (trimmed == "null" || json::decode(text, in)) return {{}, errInvalidPropertiesFile};
    propertyMap out;
    for (auto& [key, stored] : in) {
        auto list = std::make_shared<propertyList>();
        for (auto& sp : stored) {
            webdav::Property p{{sp.XMLName.Space, sp.XMLName.Local}, sp.Lang, {}};
            if (sp.InnerXML) {
                auto [bytes, err] = codec::unbase64(*sp.InnerXML);
                if (err) return {{}, errInvalidPropertiesFile};
                p.InnerXML = std::move(bytes);
            }
            list->push_back(std::move(p));
        }
        out.emplace(key, std::move(list));
    }
    return {std::move(out), {}};
}

result<std::unique_ptr<properties>> loadProperties(const rootfs::root& root) {
    auto store = std::make_unique<properties>();
    store->root = &root;
    auto info = root.lstat(propertiesFile);
    if (info.err.kind() == errKind::notExist) return {std::move(store), {}};
    if (info.err) return {nullptr, info.err};
    if (!info.value.isRegular() || std::size_t(info.value.size) > maxPropertiesBytes)
        return {nullptr, errInvalidPropertiesFile};
    auto content = root.readFile(propertiesFile, maxPropertiesBytes);
    if (content.err) return {nullptr, content.err};
    if (content.value.size() > maxPropertiesBytes) return {nullptr, errInvalidPropertiesFile};
    auto [decoded, err] = decodeProperties(content.value);
    if (err) return {nullptr, err};
    store->items = std::make_shared<propertyMap>(std::move(decoded));
    return {std::move(store), {}};
}

rootfs::commit properties::update(const std::function<error(propertyMap&)>& change) {
    std::lock_guard lock(mu);
    auto current = snapshot();   // only changes under mu, which this holds
    auto next = std::make_shared<propertyMap>(*current);
    if (auto err = change(*next)) return {false, err};
    // Lists are shared, not copied, so an untouched map compares equal cheaply; moves,
    // copies and deletions of paths without properties then cost no write.
    if (*next == *current) return {};
    auto [encoded, err] = encodeProperties(*next);
    if (err) return {false, err};
    if (encoded.size() > maxPropertiesBytes) return {false, errPropertyLimit};
    auto written = replaceFile(*root, propertiesFile, encoded);
    if (written.done) {
        std::lock_guard view(viewMu);
        items = std::move(next);
    }
    return written;
}

namespace {

// place drops the entries at or beneath dropped and target, then rebases entries at target.
void place(propertyMap& m, std::string_view dropped, std::string_view target, const propertyMap& entries) {
    if (!dropped.empty()) std::erase_if(m, [&](const auto& e) { return beneath(e.first, dropped); });
    if (target.empty()) return;
    std::erase_if(m, [&](const auto& e) { return beneath(e.first, target); });
    for (const auto& [rel, list] : entries) m[std::string(target) + rel] = list;
}

propertyMap subtreeOf(const propertyMap& m, std::string_view key, bool deep) {
    propertyMap out;
    for (auto it = m.lower_bound(std::string(key)); it != m.end() && it->first.starts_with(key); ++it) {
        bool at = it->first.size() == key.size();
        if (at || (deep && beneath(it->first, key))) out.emplace(it->first.substr(key.size()), it->second);
    }
    return out;
}

}  // namespace

rootfs::commit properties::relocate(std::string_view source, std::string_view target, bool remove, bool deep) {
    auto from = pathKey(source);
    auto to = target.empty() ? std::string() : pathKey(target);
    return update([&](propertyMap& m) -> error {
        auto moving = subtreeOf(m, from, deep);
        place(m, remove ? std::string_view(from) : std::string_view(), to, moving);
        return {};
    });
}

propertyMap properties::subtree(std::string_view key, bool deep) { return subtreeOf(*snapshot(), key, deep); }

bool properties::holds(std::string_view key) { return !subtreeOf(*snapshot(), key, true).empty(); }

rootfs::commit properties::install(std::string_view dropped, std::string_view target, const propertyMap& entries) {
    return update([&](propertyMap& m) -> error {
        place(m, dropped, target, entries);
        return {};
    });
}

std::shared_ptr<const propertyMap> properties::snapshot() {
    std::lock_guard lock(viewMu);
    return items;
}

folderProperties::folderProperties(properties& store, const std::string& folderKey)
    : items(store.snapshot()), prefix(folderKey == "." ? std::string() : folderKey + "/") {
    auto first = items->lower_bound(prefix);
    anyBelow = first != items->end() && first->first.starts_with(prefix);
}

const propertyList* folderProperties::find(std::string_view child) const {
    if (!anyBelow) return nullptr;
    // A path key is the keys of its components joined by "/": no letter folds or
    // composes across a slash.
    auto it = items->find(prefix + pathKey(child));
    return it == items->end() ? nullptr : it->second.get();
}

std::shared_ptr<const propertyList> properties::list(const std::string& key) {
    static const auto empty = std::make_shared<const propertyList>();
    auto current = snapshot();
    auto it = current->find(key);
    return it == current->end() ? empty : it->second;
}

}  // namespace tolvo

namespace tolvo {

std::map<webdav::XMLName, webdav::Property> propertyFile::gather(const propertyList* stored, std::string_view at,
                                                                 const rootfs::fileInfo* fi) const {
    std::map<webdav::XMLName, webdav::Property> out;
    if (stored)
        for (const auto& p : *stored) out[p.XMLName] = p;
    if (!analysis || !fi || !fi->isRegular()) return out;
    // The store's lock is released by now: the cache has its own.
    if (auto facts = analysis->cachedInfo(at, *fi))
        out[infoProperty] = webdav::Property{infoProperty, "", codec::base64(*facts)};
    return out;
}

result<std::map<webdav::XMLName, webdav::Property>> propertyFile::DeadProps() {
    // Held in a local: the loop must not outlive the list it walks.
    auto stored = props->list(key);
    if (!analysis) return {gather(stored.get(), name, nullptr), {}};
    auto [fi, err] = info();
    if (err) return {{}, err};
    return {gather(stored.get(), name, &fi), {}};
}

result<std::map<webdav::XMLName, webdav::Property>> propertyFile::childProps(std::string_view child,
                                                                             const rootfs::fileInfo& fi) {
    if (!listed) listed = std::make_shared<const folderProperties>(*props, key);
    const auto* stored = listed->find(child);
    if (!analysis || !fi.isRegular()) return {gather(stored, {}, nullptr), {}};
    return {gather(stored, joinPath(name, child), &fi), {}};
}

result<std::vector<webdav::Propstat>> propertyFile::Patch(const std::vector<webdav::Proppatch>& patches) {
    std::vector<webdav::Property> names, protectedNames;
    for (const auto& patch : patches)
        for (const auto& p : patch.Props) {
            webdav::Property nameOnly{p.XMLName, "", ""};
            if (p.XMLName == catalogProperty || p.XMLName == infoProperty) protectedNames.push_back(nameOnly);
            else names.push_back(nameOnly);
        }
    // The catalog changes only through the media API, and the info is computed.
    if (!protectedNames.empty()) {
        return {{webdav::Propstat{protectedNames, 403, "", ""}, webdav::Propstat{names, 424, "", ""}}, {}};
    }
    auto err = props->update([&](propertyMap& m) -> error {
        std::map<webdav::XMLName, webdav::Property> current;
        if (auto it = m.find(key); it != m.end())
            for (const auto& p : *it->second) current[p.XMLName] = p;
        for (const auto& patch : patches)
            for (const auto& p : patch.Props) {
                if (patch.Remove) current.erase(p.XMLName);
                else current[p.XMLName] = p;
            }
        m.erase(key);
        if (current.empty()) return {};
        auto list = std::make_shared<propertyList>();
        for (auto& [n, p] : current) list->push_back(std::move(p));
        m[key] = std::move(list);
        return {};
    });
    if (err) return {{}, err.err};
    return {{webdav::Propstat{names, 200, "", ""}}, {}};
}

}  // namespace tolvo
