#include "properties.h"
