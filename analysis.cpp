#include "analysis.h"

namespace tolvo {

std::unique_ptr<mediaAnalysis> newMediaAnalysis(std::string path) {
    auto m = std::make_unique<mediaAnalysis>();
    m->ffmpeg = std::move(path);
    return m;
}

}  // namespace tolvo

namespace tolvo {

// TODO: answer from the result cache once analyses run; until then nothing is cached.
std::optional<std::string> mediaAnalysis::cachedInfo(std::string_view, const rootfs::fileInfo&) { return std::nullopt; }

}  // namespace tolvo
