#pragma once
// Facts about the running process that only the platform knows.

#include <string>

#include "platform/error.h"

namespace tolvo::proc {

// executablePath is the absolute path of the running executable
// (Linux: /proc/self/exe; "cannot find executable path" when the platform has none).
result<std::string> executablePath();

}  // namespace tolvo::proc
