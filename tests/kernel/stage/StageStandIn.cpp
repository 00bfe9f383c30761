// A stand-in stage controller in a process of its own, for tests that freeze it (SIGSTOP), resume
// it (SIGCONT) or kill it by its process id:
//   stage_standin ppx50 STEP     a PPX50 on a pseudo-terminal moving STEP mm per position query;
//                                prints "pty PATH", then "cmd TEXT x X y Y" after each command
//   stage_standin acs MOVE_MS    the ACS controller on a free port, each stage move taking
//                                MOVE_MS; prints "port N"
// It runs until it is killed.
#include "FakePPX50.h"

#include "FakeACSController.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string kind = argc > 1 ? argv[1] : "";
    const double value = argc > 2 ? std::atof(argv[2]) : 0.0;
    if (kind == "ppx50") {
        stagetest::FakePPX50 fake;
        if (!fake.ok())
            return 2;
        fake.step = value > 0 ? value : 0.5;
        fake.onCommand = [](const std::string& command, double x, double y) {
            std::printf("cmd %s x %.4f y %.4f\n", command.c_str(), x, y);
        };
        std::printf("pty %s\n", fake.path().c_str());
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (kind == "acs") {
        acstest::FakeACSController fake;
        fake.setMoveTime(std::chrono::milliseconds(long(value)));
        std::printf("port %u\n", unsigned(fake.port()));
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    std::fprintf(stderr, "usage: stage_standin ppx50 STEP | acs MOVE_MS\n");
    return 2;
}
