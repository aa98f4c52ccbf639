#include "lib/run.h"

[[noreturn]] static void desktop_main() { velmora::run(); }

int main() { desktop_main(); }
