// The console mail sender.
#include "mailsender/courlane.h"

int main(int argc, char** argv) { return tessara::mailsender::courlane_main(argc, argv); }
