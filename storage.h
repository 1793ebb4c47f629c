#pragma once
// The hosted folder: its root handle, its identity, the path and name rules, and the
// stores that live in its state directory.

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/rootfs.h"

namespace tolvo {

class properties;
class sharedLibrary;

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
};

inline const error errStorageUnavailable = newError("hosted storage is unavailable");
inline const error errIdentityMismatch =
    newError("hosted storage identity does not match; reconnect the configured drive");

// openStorage opens folder, proves its volume identity, sweeps stage entries and loads
// both stores. Its errors are the start-up's messages.
result<std::unique_ptr<storage>> openStorage(const std::string& folder, std::string_view volumeID);

// diskPath maps a slash-rooted request path to a hosted path ("." for the root), or
// fails with the invalid-argument error for names clients may not use.
result<std::string> diskPath(std::string_view p);

// pathKey is the simple lower-case mapping of a hosted path, then NFC: the key of every
// map indexed by path.
std::string pathKey(std::string_view hostedPath);

// stageName returns ".tolvo-server/upload-" and 32 random lowercase hex digits.
std::string stageName();

// IsStage is true for an entry name that is the last component of a stage name
// (hex digits in either letter case).
bool IsStage(std::string_view name);

// replaceFile replaces target whole: data goes to a fresh stage file created
// exclusively with permission 0600, flushed, closed and renamed over target. The stage
// file is removed on every path; a failure leaves target as it was.
error replaceFile(const rootfs::root& root, std::string_view target, std::string_view data);

// joinPath joins hosted paths, treating "." as empty.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace tolvo
