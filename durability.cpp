#include "durability.h"

#include <fcntl.h>

#include <set>

#include "library.h"
#include "platform/codec.h"
#include "platform/text.h"
#include "properties.h"
#include "storage.h"

namespace tolvo {

rootfs::commit replaceFile(const rootfs::root& root, std::string_view target, std::string_view data) {
    auto stage = stageName();
    struct removeStage {
        const rootfs::root& root;
        const std::string& stage;
        ~removeStage() { root.remove(stage); }   // nothing is left after the rename
    } cleanup{root, stage};
    auto [f, err] = root.openFile(stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (err) return {false, err};
    error first = writeString(*f, data).err;
    if (!first) first = f->sync();
    auto closeErr = f->close();
    if (first) return {false, first};
    if (closeErr) return {false, closeErr};
    // One rename replaces the old file, so it never goes missing or half-written.
    auto [moved, rerr] = root.renameHeld(stage, target, true);
    if (rerr) return {false, rerr};
    return {true, moved.flush()};
}

namespace {

// storedIntent is the form of a record on disk; its operation is the rule's name.
struct storedIntent {
    std::string Op;
    std::string From;
    std::string To;
    std::string Stage;
    std::uint64_t Inode = 0;
    json::raw Properties;
    json::raw Entry;
    template <class V>
    void fields(V& v) {
        v("op", Op);
        v("from", From);
        v("to", To);
        v("stage", Stage, json::omitEmpty);
        v("inode", Inode);
        v("properties", Properties, json::omitEmpty);
        v("entry", Entry, json::omitEmpty);
    }
};

const intentRule& ruleOf(intentOp op) {
    for (const auto& r : intentRules)
        if (r.op == op) return r;
    return intentRules[0];   // every operation has its row
}

const intentRule* ruleNamed(std::string_view name) {
    for (const auto& r : intentRules)
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace

pendingIntent& pendingIntent::operator=(pendingIntent&& o) noexcept {
    if (this != &o) {
        if (root) root->remove(name);
        root = std::exchange(o.root, nullptr);
        name = std::move(o.name);
    }
    return *this;
}

pendingIntent::~pendingIntent() {
    if (root) root->remove(name);
}

result<pendingIntent> recordIntent(const rootfs::root& root, const renameIntent& intent) {
    // A record that cannot be written is the server's own failure, never the client's.
    auto [text, err] = json::encode(storedIntent{std::string(ruleOf(intent.Op).name), intent.From, intent.To,
                                                 intent.Stage, intent.Inode, intent.Properties, intent.Entry});
    if (err) return {{}, ownStep(err)};
    auto name = std::string(stateDir) + "/" + std::string(intentPrefix) + text::hexLower(codec::randomBytes(16));
    auto [f, oerr] = root.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (oerr) return {{}, ownStep(oerr)};
    pendingIntent held(root, name);   // removes a half-written record on failure
    error first = writeString(*f, text).err;
    if (!first) first = f->sync();
    auto cerr = f->close();
    if (first || cerr) return {{}, ownStep(first ? first : cerr)};
    if (auto serr = root.syncDir(stateDir)) return {{}, ownStep(serr)};
    return {std::move(held), {}};
}

namespace {

// settle completes one cut-off change whose rename ran; the store updates repeat safely.
error settle(const storage& s, const storedIntent& in, const intentRule& rule) {
    propertyMap entries;
    if (!in.Properties.text.empty()) {
        auto decoded = decodeProperties(in.Properties.text);
        if (decoded.err) return decoded.err;
        entries = std::move(decoded.value);
    }
    auto target = rule.propertiesAtTo ? pathKey(in.To) : std::string();
    auto dropped = rule.keepsSource ? std::string() : pathKey(in.From);
    // A store that cannot take the entries (a copy past the limit) leaves the target bare,
    // as the running change would have: never with the properties of what it replaced.
    if (s.props->install(dropped, target, entries))
        if (auto err = s.props->install(dropped, target, {}).err) return err;
    if (rule.listed == 0) return {};
    trashedMedia entry;
    if (json::decode(in.Entry.text, entry)) return errLibraryInvalid;
    return s.library->settleEntry(entry, rule.listed > 0);
}

}  // namespace

error settleIntents(const storage& s) {
    auto [entries, err] = s.root->readDir(stateDir);
    if (err) return err;
    auto inodeAt = [&](const std::string& path) -> std::uint64_t {
        auto [info, lerr] = s.root->lstat(path);
        return lerr ? 0 : info.ino;
    };
    for (const auto& e : entries) {
        if (!e.isRegular() || !e.name.starts_with(intentPrefix)) continue;
        auto name = joinPath(stateDir, e.name);
        auto [text, rerr] = s.root->readFile(name, maxPropertiesBytes * 2);
        if (rerr) return rerr;
        storedIntent in;
        const intentRule* rule = json::decode(text, in) || in.Inode == 0 ? nullptr : ruleNamed(in.Op);
        bool ran = rule && (rule->ranWhenFromGone ? inodeAt(in.From) != in.Inode : inodeAt(in.To) == in.Inode);
        if (ran)
            if (auto serr = settle(s, in, *rule)) return serr;
        if (auto rmErr = s.root->remove(name)) return rmErr;
    }
    return {};
}

error sweepStages(const storage& s) {
    auto [entries, err] = s.root->readDir(stateDir);
    if (err) return err;
    for (const auto& e : entries) {
        if (!IsStage(e.name)) continue;
        if (auto rmErr = s.root->removeAll(joinPath(stateDir, e.name))) return rmErr;
    }
    return {};
}

error sweepProperties(const storage& s) {
    std::shared_ptr<const propertyMap> items;
    {
        std::lock_guard lock(s.props->mu);
        items = s.props->items;
    }
    // Only the folders on the way to an entry are listed, so a large tree with few
    // properties costs a few listings.
    std::set<std::string, std::less<>> folders;
    for (const auto& [key, list] : *items)
        for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            folders.insert(key.substr(0, slash));
    std::set<std::string, std::less<>> found{"."}, unlisted;
    std::vector<std::pair<std::string, std::string>> pending{{".", ""}};   // hosted path, path key
    while (!pending.empty()) {
        auto [path, key] = std::move(pending.back());
        pending.pop_back();
        auto [entries, err] = s.root->readDir(path);
        if (err) {
            unlisted.insert(key);
            continue;
        }
        for (const auto& e : entries) {
            auto k = key.empty() ? pathKey(e.name) : key + "/" + pathKey(e.name);
            if (items->contains(k)) found.insert(k);
            if (e.isDir() && folders.contains(k)) pending.emplace_back(joinPath(path, e.name), k);
        }
    }
    auto kept = [&](const std::string& key) {
        if (found.contains(key)) return true;
        for (const auto& u : unlisted)
            if (u.empty() || beneath(key, u)) return true;
        return false;
    };
    return s.props->update([&](propertyMap& m) -> error {
        std::erase_if(m, [&](const auto& e) { return !kept(e.first); });
        return {};
    }).err;
}

}  // namespace tolvo
