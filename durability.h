#pragma once
// How a change outlives a crash: a file replaced whole by a flushed rename (replaceFile),
// the intent record that a rename carrying store changes writes first (recordIntent),
// and the start that completes or drops what a crash cut off (settleIntents,
// sweepStages, sweepProperties). Part of the hosted storage; ARCHITECTURE.md lists the
// crash points. The renames and flushes themselves are rootfs's (renameHeld, folder).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/rootfs.h"

namespace tolvo {

class storage;

// replaceFile replaces target whole: data goes to a fresh stage file created
// exclusively with permission 0600, flushed, closed and renamed over target, and the
// folder is flushed. The stage file is removed on every path; a failure before the
// rename leaves target as it was, one after it (the flush) leaves it replaced.
rootfs::commit replaceFile(const rootfs::root& root, std::string_view target, std::string_view data);

constexpr std::string_view intentPrefix = "intent-";

// intentOp is the change an intent record names.
enum class intentOp { move, copy, trash, restore, purge };

// intentRule is how a start settles a recorded change whose rename ran; intentRules
// holds one row for each operation.
struct intentRule {
    intentOp op;
    std::string_view name;   // the record's "op"
    bool ranWhenFromGone;    // the rename ran once From no longer holds the inode; else once To does
    bool keepsSource;        // the properties at From stay (a copy); else they go
    bool propertiesAtTo;     // the recorded properties end at To; else nowhere
    int listed;              // the trash entry afterwards: 1 listed, -1 not, 0 none involved
};

inline constexpr intentRule intentRules[] = {
    {intentOp::move, "move", false, false, true, 0},
    {intentOp::copy, "copy", false, true, true, 0},
    {intentOp::trash, "trash", false, false, true, 1},
    {intentOp::restore, "restore", false, false, true, -1},
    {intentOp::purge, "purge", true, false, false, -1},
};

// renameIntent records a rename whose store changes follow it: the dead properties it
// carries and, for the trash, the library entry. It is on stable storage before the
// rename runs and removed once the stores are persisted, so a record found at start
// names a change that a crash cut off.
struct renameIntent {
    intentOp Op = intentOp::move;
    std::string From;           // hosted paths; copy: the source, whose properties stay
    std::string To;             // purge: the stage entry the file waits in
    std::string Stage;          // copy: the stage entry renamed onto To
    std::uint64_t Inode = 0;    // of the file or folder renamed
    json::raw Properties;       // the entries To ends with, keyed as properties::subtree gives them
    json::raw Entry;            // trash, restore, purge: the trash entry
};

// pendingIntent owns the record file of one running change. Destroying it removes the
// file, so only a crash leaves a record behind. The removal needs no flush of its own:
// every later change of either store flushes the state directory, and a record that
// comes back after a power cut settles to the state the stores already hold.
class pendingIntent {
public:
    pendingIntent() = default;
    pendingIntent(const rootfs::root& r, std::string name) : root(&r), name(std::move(name)) {}
    pendingIntent(pendingIntent&& o) noexcept : root(std::exchange(o.root, nullptr)), name(std::move(o.name)) {}
    pendingIntent& operator=(pendingIntent&& o) noexcept;
    pendingIntent(const pendingIntent&) = delete;
    pendingIntent& operator=(const pendingIntent&) = delete;
    ~pendingIntent();

private:
    const rootfs::root* root = nullptr;   // borrowed; none when nothing was recorded
    std::string name;
};

// recordIntent writes intent to a fresh file "intent-" plus 32 hex digits in the state
// directory and flushes the file and the directory. Errors: the file system's.
result<pendingIntent> recordIntent(const rootfs::root& root, const renameIntent& intent);

// settleIntents completes each recorded change whose rename ran (both stores as the
// change would have left them, by its intentRule) and drops the others, then removes the
// records. A record that does not decode was cut off before its rename could run.
error settleIntents(const storage& s);

// sweepStages removes the stage entries of the state directory, with everything beneath
// them: uploads, copies and deletions that a crash or forced stop cut off.
error sweepStages(const storage& s);

// sweepProperties drops the entries whose path no longer names a file or folder (the
// trash folder's included), listing only the folders on the way to an entry. Entries
// below a folder that cannot be listed stay.
error sweepProperties(const storage& s);

}  // namespace tolvo
