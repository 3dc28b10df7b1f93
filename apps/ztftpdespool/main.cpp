// ztftpdespool: the FTP despooler, for one service of the services file.
#include "services/feeder_programs.h"

int main(int argc, char** argv) { return tessara::services::ztftpdespool_main(argc, argv); }
