#pragma once
// The media analysis engine: runs of the external analyzer and their result cache.

#include <memory>
#include <string>

namespace tolvo {

// mediaAnalysis runs the analyzer at ffmpeg; one per process, owned by the service.
class mediaAnalysis {
public:
    std::string ffmpeg;   // absolute path beside the server's executable; looked at only when run
};

// newMediaAnalysis makes the engine for the analyzer at path.
std::unique_ptr<mediaAnalysis> newMediaAnalysis(std::string path);

}  // namespace tolvo
