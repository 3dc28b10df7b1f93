// ztlisten: the raw TCP print listener, for one service of the services file.
#include "services/feeder_programs.h"

int main(int argc, char** argv) { return tessara::services::ztlisten_main(argc, argv); }
