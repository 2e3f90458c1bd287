// The file-private step of the update that the tests call directly, so that
// patterns other than the update's own two can be tried. Not part of the
// program's interface (updater.h): only updater.cpp, which defines it, and
// the tests include this.
#pragma once

#include <string>

// Deletes the entries of one folder whose names match a wildcard pattern
// such as "./*.dll"; sub-folders are not entered. Reports nothing.
void removeAll(const std::string& pattern);
