#pragma once

namespace tolvo {

// processMain runs the server and returns the process exit status.
int processMain();

}  // namespace tolvo
