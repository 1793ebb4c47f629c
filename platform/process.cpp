#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tolvo::proc {

result<std::string> executablePath() {
    char buf[PATH_MAX + 1];
    auto n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) {
        if (errno == ENOENT) return {{}, newError("cannot find executable path")};
        return {{}, sysError("readlink", "/proc/self/exe", errno)};
    }
    return {std::string(buf, std::size_t(n)), {}};
}

}  // namespace tolvo::proc
