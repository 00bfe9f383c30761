#pragma once
// A Galil controller connection over TCP with the calls of Galil's gclib that the stage needs.
//
// Address: "host" or "host:port" (port 23 when none), the host a numeric IPv4 address; options after a blank (such as
// "--subscribe ALL") are accepted and ignored. A command is sent with a carriage return; its
// reply ends at ":". A reply that begins with "?" is the controller's refusal: its ":" is
// consumed with it and GCommand returns G_COMMAND_ERROR, so the next reply is never off by one.
// Line ends in front of a reply are skipped; bytes left over from an earlier exchange that
// timed out or overflowed are dropped before the next command goes out.
//
// Time-outs: connecting gives up after 3000 ms and a reply after 5000 ms unless set
// (GSetDefaultTimeouts for new connections, GTimeout for one), so a silent peer cannot hold
// GCommand for ever. A reply longer than 1 KiB without ":" fails with G_BAD_RESPONSE.
//
// One thread at a time may call GCommand on a connection; GLost and GInterrupt may be called from
// any thread while it runs. GClose must not race any other call on the same connection.

#include <cstddef>

using GReturn = int;
struct GConnection;
using GCon = GConnection*;

constexpr GReturn G_NO_ERROR = 0;
constexpr GReturn G_TIMEOUT = -1100;
constexpr GReturn G_OPEN_ERROR = -1101;
constexpr GReturn G_COMMAND_ERROR = -1102;
constexpr GReturn G_CONNECTION_LOST = -1103;
constexpr GReturn G_BAD_ADDRESS = -1104;
constexpr GReturn G_BAD_RESPONSE = -1105;
constexpr GReturn G_BAD_ARGUMENT = -1106;

constexpr int G_DEFAULT_CONNECT_TIMEOUT_MS = 3000;
constexpr int G_DEFAULT_REPLY_TIMEOUT_MS = 5000;
constexpr size_t G_MAX_REPLY = 1024;

// The library's version text into buffer.
GReturn GVersion(char* buffer, size_t length);
// Connects to the address; *g receives the connection on success (null otherwise).
GReturn GOpen(const char* address, GCon* g);
// Sends command and waits for its reply; the reply text (without ":") zero-terminated in
// buffer, its length in *bytesReturned.
GReturn GCommand(GCon g, const char* command, char* buffer, size_t length, size_t* bytesReturned);
// Non-zero when the connection is lost (the peer closed it or an exchange failed on it).
GReturn GLost(GCon g);
// Closes and frees the connection.
GReturn GClose(GCon g);
// Ends a GCommand waiting on the connection at once (G_CONNECTION_LOST) and marks it lost; any
// thread, while the connection exists (before GClose).
GReturn GInterrupt(GCon g);
// A description of the connection ("127.0.0.1:23, connected").
GReturn GInfo(GCon g, char* buffer, size_t length);
// The reply time-out of one connection.
GReturn GTimeout(GCon g, int replyMs);
// Time-outs of connections opened from now on.
void GSetDefaultTimeouts(int connectMs, int replyMs);
