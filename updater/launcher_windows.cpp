// The launcher role. It starts the application elsewhere; on this platform
// there is nothing for it to do, so it refuses.

#include "updater/launcher.h"

#include "host/log.h"

void Launcher() { host::Fatal({"launcher is not for your platform:", "windows"}); }
