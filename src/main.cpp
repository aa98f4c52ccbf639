/*
 * Program entry point: calls the application's run, which never returns.
 */
#include "app/run.h"

[[noreturn]] static void desktop_main() { velmora::app::run(); }

int main() { desktop_main(); }
