// KorvUpdate for Linux: the one application object and the process's entry.
#include "FirmwareUpdateApp.h"

korv::tty::CFirmwareUpdateApp theApp;

int main(int argc, char** argv) { return theApp.Run(argc, argv); }
