// A stand-in stage controller in a process of its own, for tests that freeze it (SIGSTOP), resume
// it (SIGCONT) or kill it by its process id:
//   stage_standin ppx50 STEP [X Y TX TY]
//                                a PPX50 on a pseudo-terminal moving STEP mm per position query,
//                                its axes at X, Y moving toward TX, TY (else at rest at 0, 0);
//                                prints "pty PATH", then after each command
//                                "cmd TEXT x X y Y tx TX ty TY t NS": the axes and their targets
//                                after it, and the steady clock's nanoseconds when it was read
//                                (the clock all processes of the machine share)
//   stage_standin acs MOVE_MS [PORT]
//                                the ACS controller on PORT (else a free port), each stage move
//                                taking MOVE_MS; prints "port N", then "cmd TEXT x X y Y" for
//                                each command it ran (the axes as it took it) and "pos X Y"
//                                whenever the axes moved
// It runs until it is killed.
#include "FakePPX50.h"

#include "FakeACSController.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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
        if (argc > 6)
            fake.SetState(std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]));
        fake.onCommand = [](const stagetest::FakePPX50::Handled& c) {
            std::printf("cmd %s x %.4f y %.4f tx %.4f ty %.4f t %lld\n", c.command.c_str(), c.x, c.y, c.targetX,
                        c.targetY, (long long)std::chrono::nanoseconds(c.readAt.time_since_epoch()).count());
        };
        std::printf("pty %s\n", fake.path().c_str());
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (kind == "acs") {
        acstest::FakeACSController fake(uint16_t(argc > 3 ? std::atoi(argv[3]) : 0));
        fake.setMoveTime(std::chrono::milliseconds(long(value)));
        std::printf("port %u\n", unsigned(fake.port()));
        size_t told = 0;
        double x = 0.0, y = 0.0;
        for (;;) {
            const std::vector<std::string> history = fake.history();
            const double nx = fake.position(0), ny = fake.position(1);
            for (; told < history.size(); ++told)
                std::printf("cmd %s x %.6f y %.6f\n", history[told].c_str(), x, y);
            if (nx != x || ny != y) {
                x = nx, y = ny;
                std::printf("pos %.6f %.6f\n", x, y);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::fprintf(stderr, "usage: stage_standin ppx50 STEP [X Y TX TY] | acs MOVE_MS [PORT]\n");
    return 2;
}
