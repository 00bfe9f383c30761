#pragma once
// For checks that the kernel sent NO frame to mockrig's peer, without a fixed sleep: a marker
// frame sent on the kernel's link now reaches the peer after every frame sent before it (one
// connection, one send queue), so once the peer has logged the marker nothing sent earlier is
// still on its way. The marker is a command the peer does not know; it answers it with a
// failure that nothing in the kernel listens to.

#include "PeerHost.h"
#include "exposure/PGNetwork.h"

#include <QString>
#include <QStringList>
#include <QTest>

namespace travine::test {

// False when the marker did not reach the peer within timeoutMs. With the link closed nothing
// can be on its way, and it returns true at once.
inline bool FlushKernelLink(mockrig::PeerHost& peers, int timeoutMs = 20000)
{
    Travine::CPGNetwork* link = Travine::CPGNetwork::GetInstance();
    if (!link->IsConnected())
        return true;
    const QString marker = QStringLiteral("TRV recv cmd=0X61FF sub=0X0001");
    auto markers = [&] { return peers.logLines().filter(marker).size(); };
    const auto before = markers();
    Travine::InFrameHeader h;
    h.Cmd = 0x61FF;
    h.SubCmd = 0x0001;
    if (!link->AsynSendData(h))
        return false;
    return QTest::qWaitFor([&] { return markers() > before; }, timeoutMs);
}

}  // namespace travine::test
