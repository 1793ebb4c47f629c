#pragma once
// The media analysis engine: runs of the external analyzer and their result cache.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rootfs.h"

namespace tolvo {

// mediaAnalysis runs the analyzer at ffmpeg; one per process, owned by the service.
class mediaAnalysis {
public:
    std::string ffmpeg;   // absolute path beside the server's executable; looked at only when run

    // cachedInfo returns the cached media facts of an unchanged file, never starting
    // an analysis; empty when nothing is cached.
    std::optional<std::string> cachedInfo(std::string_view hostedPath, const rootfs::fileInfo& info);
};

// newMediaAnalysis makes the engine for the analyzer at path.
std::unique_ptr<mediaAnalysis> newMediaAnalysis(std::string path);

}  // namespace tolvo
