#include "analysis.h"

namespace tolvo {

std::unique_ptr<mediaAnalysis> newMediaAnalysis(std::string path) {
    auto m = std::make_unique<mediaAnalysis>();
    m->ffmpeg = std::move(path);
    return m;
}

}  // namespace tolvo
