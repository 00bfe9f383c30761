// Travine, the main program of the electron-beam writer.
#include "shell/TravineApp.h"

int main(int argc, char** argv) { return RunTravine(argc, argv); }
