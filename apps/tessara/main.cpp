// The engine program: everything happens in the shell's start-up.
#include "engine/shell/startup.h"

int main(int argc, char** argv) { return tessara::shell::engine_main(argc, argv); }
