#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <set>

#include "library.h"
#include "platform/codec.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "properties.h"

namespace tolvo {

storage::storage() = default;
storage::~storage() = default;

bool storage::available() const {
    auto [info, err] = rootfs::statPath(folder);
    if (err) return false;
    return info.dev == identity.dev && info.ino == identity.ino;
}

result<rootfs::fileInfo> storage::check(std::string_view path) const {
    if (!available()) return {{}, errStorageUnavailable};
    if (path == ".") return root->lstat(".");
    // The root handle resolves every component without following links, so when the
    // whole path resolves, each component above the last is a real directory and only
    // the last needs its kind checked. A failure takes the walk below, which names the
    // first component that is missing, a link or a special file.
    auto whole = root->lstat(path);
    if (!whole.err) {
        if (!whole.value.isDir() && !whole.value.isRegular()) return {{}, errPermission};
        return whole;
    }
    // A missing component is all a walk could add to that: a link on the way is refused
    // before it (the permission kind), a file or special file answers "not a directory".
    if (whole.err.kind() == errKind::notExist) return whole;
    // Each prefix is examined without following it, so a link anywhere is caught.
    rootfs::fileInfo info;
    std::size_t pos = 0;
    for (;;) {
        auto slash = path.find('/', pos);
        auto prefix = path.substr(0, slash);
        auto r = root->lstat(prefix);
        if (r.err) return r;
        if (!r.value.isDir() && !r.value.isRegular()) return {{}, errPermission};
        info = std::move(r.value);
        if (slash == std::string_view::npos) return {std::move(info), {}};
        pos = slash + 1;
    }
}

result<rootfs::openedFile> storage::openChecked(std::string_view path, int flags, unsigned perm) const {
    if (!available()) return {{}, errStorageUnavailable};
    // The confined open refuses every link on the way, and each component it passes
    // through is a directory; what remains is the kind of the entry it reached.
    auto opened = root->openStat(path, flags, perm);
    if (opened.err) return opened;
    if (!opened.value.info.isDir() && !opened.value.info.isRegular()) {
        opened.value.f->close();
        return {{}, errPermission};
    }
    return opened;
}

namespace {

error checkVolume(const storage& s, std::string_view volumeID) {
    auto [info, err] = s.check(volumeFile);
    if (err || std::size_t(info.size) != volumeIDBytes) return errIdentityMismatch;
    auto content = s.root->readFile(volumeFile, volumeIDBytes);
    if (content.err || content.value != volumeID) return errIdentityMismatch;
    return {};
}

}  // namespace

result<std::unique_ptr<storage>> openStorage(const std::string& folder, std::string_view volumeID) {
    auto opened = rootfs::root::open(folder);
    if (opened.err) return {nullptr, opened.err};
    auto s = std::make_unique<storage>();
    s->root = std::move(opened.value);
    s->folder = folder;
    auto fail = [&](error err) -> result<std::unique_ptr<storage>> {
        s->root->close();
        return {nullptr, err};
    };
    auto self = s->root->lstat(".");
    if (self.err) return fail(self.err);
    s->identity = self.value;
    if (auto err = checkVolume(*s, volumeID)) return fail(err);
    auto props = loadProperties(*s->root);
    if (props.err) return fail(props.err);
    s->props = std::move(props.value);
    auto library = loadSharedLibrary(*s->root);
    if (library.err) return fail(library.err);
    s->library = std::move(library.value);
    // A copy's record tells from its stage entry whether it ran, so records go first;
    // the sweep trusts the tree only once every cut-off change is settled.
    if (auto err = settleIntents(*s)) return fail(err);
    if (auto err = sweepStages(*s)) return fail(err);
    if (auto err = sweepProperties(*s)) return fail(err);
    return {std::move(s), {}};
}

namespace {

bool reservedBase(std::string_view component) {
    auto base = component.substr(0, component.find('.'));
    // No code point outside ASCII upper-cases to a letter of the reserved names, so only
    // ASCII bases can be reserved, and they need no table.
    if (base.size() != 3 && base.size() != 4) return false;
    char up[4];
    for (std::size_t i = 0; i < base.size(); i++) {
        unsigned char c = static_cast<unsigned char>(base[i]);
        if (c >= 0x80) return false;
        up[i] = c >= 'a' && c <= 'z' ? char(c - 32) : char(c);
    }
    std::string_view b(up, base.size());
    if (b == "CON" || b == "PRN" || b == "AUX" || b == "NUL") return true;
    return b.size() == 4 && (b.starts_with("COM") || b.starts_with("LPT")) && b[3] >= '1' && b[3] <= '9';
}

}  // namespace

bool isStateName(std::string_view c) {
    // Folding shrinks a code point at most from three bytes to one.
    return c.size() >= stateDir.size() && c.size() <= 3 * stateDir.size() && unicode::equalFold(c, stateDir);
}

bool validComponent(std::string_view c) {
    if (c.empty() || c == "." || c == "..") return false;
    if (c.back() == '.' || c.back() == ' ') return false;
    for (unsigned char ch : c) {
        if (ch < 0x20 || ch == 0x7f) return false;
        if (std::string_view("\\:<>\"|?*").find(char(ch)) != std::string_view::npos) return false;
    }
    return !isStateName(c) && !reservedBase(c);
}

result<std::string> diskPath(std::string_view p) {
    if (p.size() > maxRequestPathBytes || !p.starts_with('/') || !unicode::validUTF8(p)) return {{}, errInvalid};
    p.remove_prefix(1);
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty()) return {".", {}};
    for (std::size_t pos = 0;;) {
        auto slash = p.find('/', pos);
        if (!validComponent(p.substr(pos, slash == std::string_view::npos ? slash : slash - pos)))
            return {{}, errInvalid};
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return {std::string(p), {}};
}

std::string pathKey(std::string_view hostedPath) { return unicode::nfc(unicode::toLower(hostedPath)); }

std::string stageName() {
    return std::string(stateDir) + "/upload-" + text::hexLower(codec::randomBytes(16));
}

bool IsStage(std::string_view name) {
    constexpr std::string_view prefix = "upload-";
    if (name.size() != prefix.size() + 32 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (text::hexValue(c) < 0) return false;
    return true;
}

std::string parentPath(std::string_view hosted) {
    auto slash = hosted.rfind('/');
    return slash == std::string_view::npos ? std::string(".") : std::string(hosted.substr(0, slash));
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty() || a == ".") return std::string(b);
    if (b.empty() || b == ".") return std::string(a);
    std::string out(a);
    out += '/';
    out += b;
    return out;
}

bool overlaps(std::string_view a, std::string_view b) {
    return a == "." || b == "." || beneath(a, b) || beneath(b, a);
}

bool pathReservations::reserve(const std::vector<std::string>& wanted) {
    std::lock_guard lock(mu);
    for (const auto& p : wanted)
        for (const auto& k : keys)
            if (overlaps(p, k)) return false;
    keys.insert(wanted.begin(), wanted.end());
    return true;
}

void pathReservations::release(const std::vector<std::string>& held) {
    std::lock_guard lock(mu);
    for (const auto& k : held)
        if (auto it = keys.find(k); it != keys.end()) keys.erase(it);
}

std::size_t pathReservations::size() const {
    std::lock_guard lock(mu);
    return keys.size();
}

reservation::reservation(pathReservations& from, std::vector<std::string> keys)
    : from(&from), keys(std::move(keys)), held(from.reserve(this->keys)) {}

reservation::~reservation() {
    if (held) from->release(keys);
}

}  // namespace tolvo

namespace tolvo {

webdav::FileInfo toFileInfo(const rootfs::fileInfo& fi) { return {fi.name, fi.size, fi.mode, fi.mtimeNanos}; }

result<std::string> davFS::resolve(std::string_view name) const {
    auto [hosted, err] = diskPath(name);
    if (err) return {{}, err};
    if (!stagedFrom.empty() && beneath(hosted, stagedFrom)) return {stagedTo + hosted.substr(stagedFrom.size()), {}};
    return {std::move(hosted), {}};
}

davFS::checkedPath davFS::openPath(std::string_view name, bool create) const {
    auto [hosted, err] = resolve(name);
    if (err) return {{}, {}, err};
    auto checked = storage->check(hosted);
    bool missing = create && checked.err.kind() == errKind::notExist;
    if (missing) checked = storage->check(parentPath(hosted));
    return {std::move(hosted), std::move(checked.value), checked.err, missing};
}

result<webdav::FileInfo> davFS::Stat(const context&, std::string_view name) {
    auto [hosted, err] = resolve(name);
    if (err) return {{}, err};
    auto checked = storage->check(hosted);
    if (checked.err) return {{}, checked.err};
    return {toFileInfo(checked.value), {}};
}

namespace {

// removeDurably removes the entry at path and keeps the dead properties in step with
// what went. A folder, or a file with properties, first moves whole to a stage name in
// the state directory by one flushed rename, so a crash leaves all of it or none (the
// start sweeps the stage and the properties of what is gone), and the entry comes back
// when its properties cannot be dropped. Only the emptying of the stage is left after
// that; a failure there leaves it to the next start.
error removeDurably(const storage& s, const std::string& path, bool dir, bool emptyOnly) {
    auto& props = *s.props;
    if ((dir && emptyOnly) || (!dir && !props.holds(pathKey(path)))) {
        auto [at, err] = s.root->place(path);
        if (err) return err;
        if (auto rerr = at.in.remove(at.name)) return rerr;
        auto flushed = ownStep(at.in.flush());
        auto dropped = dir ? props.relocate(path, "", true, true) : rootfs::commit{};
        return flushed ? flushed : dropped.err;
    }
    auto stage = stageName();
    auto [moved, err] = s.root->renameHeld(path, stage, false);
    if (err) return err;
    auto flushed = ownStep(moved.flush());
    auto dropped = props.relocate(path, "", true, true);
    if (dropped.err && !dropped.done) {
        if (moved.undo()) return dropped.err;   // the start drops what the stage held
        moved.flush();
        return dropped.err;
    }
    s.root->removeAll(stage);
    return flushed ? flushed : dropped.err;
}

}  // namespace

error davFS::Mkdir(const context&, std::string_view name, unsigned perm) {
    auto p = openPath(name, true);
    if (p.err) return p.err;
    // Made and flushed through one handle of the parent, so the flush reaches the folder
    // that changed even if another process swaps its path meanwhile.
    auto [at, perr] = storage->root->place(p.path);
    if (perr) return perr;
    if (auto err = at.in.mkdir(at.name, perm & 0770)) return err;
    if (!stagedTo.empty()) return {};   // a stage tree is flushed whole before its rename
    return ownStep(at.in.flush());
}

error davFS::RemoveAll(const context&, std::string_view name) {
    auto p = openPath(name, true);
    if (p.err) return p.err;
    if (p.path == ".") return errPermission;   // the hosted folder itself is never removed
    // During a MOVE the handler clears an existing destination first; leaving it lets
    // the rename replace it in one step.
    if (!moveTarget.empty() && p.path == moveTarget) return {};
    // Stage entries carry no dead properties, and a start sweeps them whole.
    if (!stagedTo.empty()) return p.missing ? error() : storage->root->removeAll(p.path);
    // A missing entry counts as removed.
    if (p.missing) return storage->props->relocate(p.path, "", true, true).err;
    return removeDurably(*storage, p.path, p.info.isDir(), removeEmpty);
}

error davFS::Rename(const context&, std::string_view oldName, std::string_view newName) {
    auto from = openPath(oldName, false);
    if (from.err) return from.err;
    auto to = openPath(newName, true);
    if (to.err) return to.err;
    if (from.path == "." || to.path == ".") return errPermission;
    auto& props = *storage->props;
    // Only a rename that carries properties, or lands on some, needs a record to settle.
    pendingIntent intent;
    auto moving = props.subtree(pathKey(from.path), true);
    if (!moving.empty() || props.holds(pathKey(to.path))) {
        auto [entries, eerr] = encodeProperties(moving);
        if (eerr) return eerr;
        auto [recorded, rerr] = recordIntent(*storage->root, {intentOp::move, from.path, to.path, "", from.info.ino,
                                                              json::raw{std::move(entries)}, {}});
        if (rerr) return rerr;
        intent = std::move(recorded);
    }
    auto [moved, err] = storage->root->renameHeld(from.path, to.path, true);
    if (err) return err;
    auto flushed = ownStep(moved.flush());
    // The properties follow the rename that ran, whatever its flush returned.
    auto relocated = props.relocate(from.path, to.path, true, true);
    if (relocated.err && !relocated.done && to.missing) {
        // Nothing was replaced, so the entry can go back to the properties it still has.
        if (!moved.undo()) moved.flush();
        return relocated.err;
    }
    return flushed ? flushed : relocated.err;
}

result<std::unique_ptr<webdav::File>> davFS::OpenFile(const context& ctx, std::string_view name, int flags,
                                                      unsigned perm) {
    bool create = (flags & O_CREAT) != 0;
    // The hosted folder opens only for reading.
    auto writes = [flags](const std::string& path) {
        return path == "." && (flags & (O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_EXCL)) != O_RDONLY;
    };
    std::string path;
    rootfs::openedFile opened;
    std::optional<rootfs::fileInfo> info;
    if (create) {
        auto [hosted, rerr] = resolve(name);
        if (rerr) return {nullptr, rerr};
        // A stage entry has a new random name in the state folder: O_EXCL stands for its
        // check, a lookup that would wait on that folder's lock behind other uploads.
        bool stage = !stagedTo.empty() && hosted == stagedTo;
        if (stage && !storage->available()) return {nullptr, errStorageUnavailable};
        if (!stage) {
            auto p = openPath(name, true);
            if (p.err) return {nullptr, p.err};
            if (writes(p.path)) return {nullptr, errPermission};
        }
        auto [f, err] = storage->root->openFile(hosted, stage ? flags | O_EXCL : flags, perm & 0660);
        if (err) return {nullptr, err};
        path = std::move(hosted);
        opened.f = std::move(f);
    } else {
        // An existing entry: its check is the open itself, and the open file's own
        // information answers the file's Stat.
        auto [hosted, rerr] = resolve(name);
        if (rerr) return {nullptr, rerr};
        if (writes(hosted)) return {nullptr, errPermission};
        auto [o, err] = storage->openChecked(hosted, flags, perm & 0660);
        if (err) return {nullptr, err};
        path = std::move(hosted);
        opened = std::move(o);
        info = std::move(opened.info);
    }
    if (!stagedTo.empty()) return {std::make_unique<requestFile>(std::move(opened.f), ctx, std::move(info)), {}};
    auto key = pathKey(path);
    return {std::make_unique<propertyFile>(std::move(opened.f), ctx, std::move(info), storage->props.get(),
                                           std::move(key), std::move(path), analysis),
            {}};
}

namespace {

constexpr std::size_t writebackBytes = 8 << 20;

}  // namespace

ioResult requestFile::Read(std::span<char> buf) {
    if (auto err = ctx.err()) return {0, err};
    return f->Read(buf);
}

ioResult requestFile::Write(std::span<const char> buf) {
    if (auto err = ctx.err()) return {0, err};
    opened.reset();   // size and modification time change from here on
    auto r = f->Write(buf);
    // A large upload is flushed once at its end; starting writeback as it arrives lets
    // the disk work while the network does, so that flush finds little left.
    unflushed += r.n;
    writeEnd += std::int64_t(r.n);
    if (unflushed >= writebackBytes) {
        f->startWriteback(writeEnd - std::int64_t(unflushed), std::int64_t(unflushed));
        unflushed = 0;
    }
    return r;
}

result<std::int64_t> requestFile::Seek(std::int64_t off, int whence) { return f->seek(off, whence); }

result<rootfs::fileInfo> requestFile::info() {
    if (opened) return {*opened, {}};
    return f->stat();
}

result<webdav::FileInfo> requestFile::Stat() {
    auto [fi, err] = info();
    if (err) return {{}, err};
    return {toFileInfo(fi), {}};
}

error requestFile::Close() { return f->close(); }

namespace {

bool visible(const rootfs::fileInfo& e) {
    return (e.isDir() || e.isRegular()) && !isStateName(e.name);
}

// folderListing holds the names of an open folder and looks at each child through the
// folder's descriptor only when its turn comes, so that a listing costs one call per
// child and holds no more than the names while its answer goes out.
class folderListing final : public webdav::Listing {
public:
    folderListing(requestFile& from, rootfs::file& dir, rootfs::nameList names)
        : from(from), dir(dir), names(std::move(names)), lengthAbove(dir.name() == "." ? 1 : dir.name().size() + 2) {}
    result<webdav::Child> Next() override;

private:
    requestFile& from;   // borrowed: the folder, which outlives its listing
    rootfs::file& dir;   // borrowed: its descriptor
    rootfs::nameList names;
    std::size_t next = 0;
    std::size_t lengthAbove;   // of the request path of a child, less the child's name
};

result<webdav::Child> folderListing::Next() {
    while (next < names.size()) {
        auto i = next++;
        auto name = names.name(i);
        auto kind = names.kind(i);
        // What Readdir hides by the listing's own kinds is never looked at.
        if ((kind != 0 && kind != S_IFDIR && kind != S_IFREG) || isStateName(name)) continue;
        // The names that diskPath refuses, as a request for the child would be.
        if (lengthAbove + name.size() > maxRequestPathBytes || !unicode::validUTF8(name) || !validComponent(name))
            return {{}, errInvalid};
        auto [fi, err] = dir.statChild(name);
        if (err) return {{}, err};
        // As check refuses them: a link or a special file that took the name meanwhile.
        if (!fi.isDir() && !fi.isRegular()) return {{}, errPermission};
        auto [dead, perr] = from.childProps(name, fi);
        if (perr) return {{}, perr};
        return {{toFileInfo(fi), std::move(dead)}, {}};
    }
    return {{}, errEOF};
}

}  // namespace

result<std::unique_ptr<webdav::Listing>> requestFile::List() {
    auto [names, err] = f->names();
    if (err) return {nullptr, err};
    return {std::make_unique<folderListing>(*this, *f, std::move(names)), {}};
}

result<std::map<webdav::XMLName, webdav::Property>> requestFile::childProps(std::string_view, const rootfs::fileInfo&) {
    return {{}, {}};
}

result<std::vector<webdav::FileInfo>> requestFile::Readdir(int n) {
    std::vector<webdav::FileInfo> out;
    if (n <= 0) {
        auto [entries, err] = f->readdirKinds(n);
        for (const auto& e : entries)
            if (visible(e)) out.push_back(toFileInfo(e));
        return {std::move(out), err};
    }
    // A batch may hide everything it read; keep reading until something shows.
    for (;;) {
        auto [entries, err] = f->readdirKinds(n);
        for (const auto& e : entries)
            if (visible(e)) out.push_back(toFileInfo(e));
        if (!out.empty()) return {std::move(out), err.is(errEOF) ? error() : err};
        if (err) return {{}, err};
    }
}

}  // namespace tolvo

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
    auto items = s.props->snapshot();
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
