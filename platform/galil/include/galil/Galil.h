#pragma once
// A Galil controller connection over TCP with the calls of Galil's gclib that the stage needs.
//
// Address: "host" or "host:port" (port 23 when none), the host a numeric IPv4 address; options after a blank (such as
// "--subscribe ALL") are accepted and ignored. A command is sent with a carriage return; its
// reply ends at ":". A reply that begins with "?" is the controller's refusal: its ":" is
// consumed with it and GCommand returns G_COMMAND_ERROR, so the next reply is never off by one.
// Line ends in front of a reply are skipped.
//
// Every reply belongs to its command. The controller answers each command once and in order,
// so a command whose reply did not come in time is remembered as owed: the first replies that
// arrive afterwards are its own, handed over as late replies (GLateReplies), never as the
// answer of a later command. After a time-out, a refusal, a reply too long, or GResync (the
// caller found a reply of the wrong shape), the next GCommand first reads until the line has
// been quiet for the quiet time (G_DEFAULT_QUIET_MS unless GQuietTime sets it), dropping what
// answers nothing. A controller that answers later commands but not an owed one (a reply lost
// or never sent) ends the wait of the command it answered with a time-out, and nothing is owed
// from then on; as that command's own reply may only be held up, the read before the next
// command then lasts until the line has been quiet for a reply time-out. Text that arrives
// while nothing is owed answers nothing and is dropped.
//
// Time-outs: connecting gives up after 3000 ms and a reply after 5000 ms unless set
// (GSetDefaultTimeouts for new connections, GTimeout for one), so a silent peer cannot hold
// GCommand for ever. A reply longer than 1 KiB without ":" fails with G_BAD_RESPONSE. More than
// G_MAX_OWED commands owed (a controller silent for that many time-outs) ends the connection.
//
// One thread at a time may call GCommand on a connection; GLost and GInterrupt may be called from
// any thread while it runs. GClose must not race any other call on the same connection.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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
constexpr int G_DEFAULT_QUIET_MS = 200;
constexpr size_t G_MAX_OWED = 256;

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
// The next GCommand reads until the line is quiet before it sends (the thread that calls GCommand).
GReturn GResync(GCon g);
// How long the line must stay quiet to end such a read (milliseconds).
GReturn GQuietTime(GCon g, int quietMs);
// Moves the late replies received since the last call into *out as (command, reply), oldest
// first; their number. The thread that calls GCommand.
size_t GLateReplies(GCon g, std::vector<std::pair<std::string, std::string>>* out);
// Time-outs of connections opened from now on.
void GSetDefaultTimeouts(int connectMs, int replyMs);
