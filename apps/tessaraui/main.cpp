// tessaraui: the configuration program of the Tessara print-job engine.
#include "apps/tessaraui/ui_startup.h"

int main(int argc, char** argv) { return tessara::ui::ui_main(argc, argv); }
