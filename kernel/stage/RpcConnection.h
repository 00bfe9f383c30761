#pragma once
// The "TravineServer" RPC connection of the RPC stage driver. Its settings file is
// System/ZRUtils.ini beside System.ini: [ThreadPool] sizes the global thread pool, and
// [TravineServer] holds url, tag, rpcauth (the secret), invokeTimeOut and the reconnection
// keys. The file holds the secret, so one that group or others may read is refused (as ssh
// treats keys): an error line names the file and its mode and nothing connects. The secret is
// never logged.

#include <string>

namespace Travine {

// Loads the settings file of the program folder's System folder and starts connecting; false
// (with an error line) when the file is missing, readable by others, unreadable or without url.
bool OpenTravineServerConnection(const std::string& appDirectory);
// Closes the connection; its pending calls end at once.
void CloseTravineServerConnection();

}  // namespace Travine
