// The interruption points of the shipped program: none. Only the tests' build
// of the program ends itself at a step (tests/interruptions.cpp).

#include "updater/updater_testing.h"

void InterruptionPoint(const char*) {}
