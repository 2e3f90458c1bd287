// The launcher role. It starts the application elsewhere; on this platform
// there is nothing for it to do, so it refuses.

#include "updater/launcher.h"

#include "updater/log.h"

void Launcher() { Fatal({"launcher is not for your platform:", "windows"}); }
