// Travine, the main program of the electron-beam writer.
#include "shell/TravineApp.h"

#include <csignal>

int main(int argc, char** argv) {
    // A file size limit then fails the write (EFBIG), which every save reports as a full disk
    // does, instead of ending the program in the middle of it.
    std::signal(SIGXFSZ, SIG_IGN);
    return RunTravine(argc, argv);
}
