#include "updater/updater.h"

bool Exist(const std::string&) { return false; }
host::Error Mv(const std::string&, const std::string&) { return host::Error("todo"); }
void removeAll(const std::string&) {}
void Updater() {}
