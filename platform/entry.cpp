// int main lives apart from run so the tests can link run itself.
#include "main.h"

int main() { return tolvo::processMain(); }
