// Both simulator peers in a process of their own, for tests that must change the process
// (its descriptor limit). Usage: mockrig_peer_host <max open files>. Prints "ports <trv>
// <galil>" once both listen, then every log line of the peers, and runs until killed.
#include "PeerHost.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc > 1) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(std::atoi(argv[1]));
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    mockrig::PeerHost host;
    const mockrig::PeerPorts ports = host.startPeers();
    if (!ports.ok) {
        std::printf("start failed: %s\n", qPrintable(ports.error));
        return 1;
    }
    std::printf("ports %u %u\n", unsigned(ports.trvPort), unsigned(ports.galilPort));
    std::fflush(stdout);
    qsizetype printed = 0;
    for (;;) {
        const QStringList lines = host.logLines();
        for (; printed < lines.size(); ++printed)
            std::printf("%s\n", qPrintable(lines[printed]));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
