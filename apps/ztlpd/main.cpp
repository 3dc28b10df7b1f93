// ztlpd: the LPD print server, for one service of the services file.
#include "services/feeder_programs.h"

int main(int argc, char** argv) { return tessara::services::ztlpd_main(argc, argv); }
