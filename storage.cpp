#include "storage.h"

#include <fcntl.h>

#include <array>

#include "library.h"
#include "platform/codec.h"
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

namespace {

error checkVolume(const storage& s, std::string_view volumeID) {
    auto [info, err] = s.check(volumeFile);
    if (err || std::size_t(info.size) != volumeIDBytes) return errIdentityMismatch;
    auto content = s.root->readFile(volumeFile, volumeIDBytes);
    if (content.err || content.value != volumeID) return errIdentityMismatch;
    return {};
}

// Stage entries are leftovers of writes that a crash or forced stop interrupted.
error sweepStages(const storage& s) {
    auto [entries, err] = s.root->readDir(stateDir);
    if (err) return err;
    for (const auto& e : entries) {
        if (!IsStage(e.name)) continue;
        if (auto rmErr = s.root->removeAll(joinPath(stateDir, e.name))) return rmErr;
    }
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
    if (auto err = sweepStages(*s)) return fail(err);
    auto props = loadProperties(*s->root);
    if (props.err) return fail(props.err);
    s->props = std::move(props.value);
    auto library = loadSharedLibrary(*s->root);
    if (library.err) return fail(library.err);
    s->library = std::move(library.value);
    return {std::move(s), {}};
}

namespace {

bool reservedBase(std::string_view component) {
    auto base = unicode::toUpper(component.substr(0, component.find('.')));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
           base[3] <= '9';
}

bool validComponent(std::string_view c) {
    if (c.empty() || c == "." || c == "..") return false;
    if (c.back() == '.' || c.back() == ' ') return false;
    for (unsigned char ch : c) {
        if (ch < 0x20 || ch == 0x7f) return false;
        if (std::string_view("\\:<>\"|?*").find(char(ch)) != std::string_view::npos) return false;
    }
    if (unicode::equalFold(c, stateDir)) return false;
    return !reservedBase(c);
}

}  // namespace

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
    return std::string(stateDir) + "/upload-" + codec::hexLower(codec::randomBytes(16));
}

bool IsStage(std::string_view name) {
    constexpr std::string_view prefix = "upload-";
    if (name.size() != prefix.size() + 32 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

error replaceFile(const rootfs::root& root, std::string_view target, std::string_view data) {
    auto stage = stageName();
    struct removeStage {
        const rootfs::root& root;
        const std::string& stage;
        ~removeStage() { root.remove(stage); }   // nothing is left after the rename
    } cleanup{root, stage};
    auto [f, err] = root.openFile(stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (err) return err;
    error first = writeString(*f, data).err;
    if (!first) first = f->sync();
    auto closeErr = f->close();
    if (first) return first;
    if (closeErr) return closeErr;
    // One rename replaces the old file, so it never goes missing or half-written.
    return root.rename(stage, target);
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty() || a == ".") return std::string(b);
    if (b.empty() || b == ".") return std::string(a);
    std::string out(a);
    out += '/';
    out += b;
    return out;
}

}  // namespace tolvo
