// Both simulator peers in a process of their own, for tests that must change the process
// (its descriptor limit) or freeze and kill it. Usage: mockrig_peer_host [<max open files>].
// Prints "ports <trv> <galil>" once both listen, then every log line of the peers and, for each
// exposure packet once it was answered or a later one began, "packet <n> start <x>,<y> <moving>
// end <x>,<y> <moving> <ended>" (stage counts, 1 while an axis moved, 1 once answered); runs
// until killed. "mockrig_peer_host galil-port <n>" has the Galil peer listen on port n (a
// controller started again at the address of one killed).
#include "PeerHost.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    mockrig::PeerHostOptions options;
    if (argc > 2 && std::string(argv[1]) == "galil-port") {
        options.galilPort = quint16(std::atoi(argv[2]));
    } else if (argc > 1) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(std::atoi(argv[1]));
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    mockrig::PeerHost host;
    const mockrig::PeerPorts ports = host.startPeers(options);
    if (!ports.ok) {
        std::printf("start failed: %s\n", qPrintable(ports.error));
        return 1;
    }
    std::printf("ports %u %u\n", unsigned(ports.trvPort), unsigned(ports.galilPort));
    std::fflush(stdout);
    qsizetype printed = 0;
    long long placesPrinted = 0;
    for (;;) {
        const QStringList lines = host.logLines();
        for (; printed < lines.size(); ++printed)
            std::printf("%s\n", qPrintable(lines[printed]));
        // The host keeps the newest places only: they are numbered from the first ever kept.
        qint64 total = 0;
        const QList<mockrig::PacketStagePlace> places = host.packetStagePlaces(&total);
        const long long firstKept = total - places.size();
        for (long long n = std::max<long long>(placesPrinted, firstKept); n < total; ++n) {
            const mockrig::PacketStagePlace& p = places[qsizetype(n - firstKept)];
            if (!p.ended && n + 1 == total)
                break;  // still being drawn
            std::printf("packet %lld start %.0f,%.0f %d end %.0f,%.0f %d %d\n", n, p.startCounts.x(), p.startCounts.y(),
                        int(p.movingAtStart), p.endCounts.x(), p.endCounts.y(), int(p.movingAtEnd), int(p.ended));
            placesPrinted = n + 1;
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
