// ztservices: the service host, which installs the services of the services
// file as systemd services and runs one of them.
#include "services/service_host.h"

int main(int argc, char** argv) { return tessara::services::ztservices_main(argc, argv); }
