#include "main.h"

namespace tolvo {

int processMain() { return 0; }

}  // namespace tolvo
