// Travine, the main program of the electron-beam writer.
#include "TravineApp.h"

int main(int argc, char** argv) { return RunTravine(argc, argv); }
