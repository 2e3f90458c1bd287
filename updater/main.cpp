#include "host/host.h"
int main() { host::InitProcess(); return 0; }
