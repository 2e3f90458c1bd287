// The launcher role, which has nothing to do on this platform.
#pragma once

// Writes the fatal line "launcher is not for your platform: windows" and ends
// the process with status 1.
[[noreturn]] void Launcher();
