#pragma once
// mockrig's one way to write a whole file: the bytes go to a new temporary file in the target's
// folder, every write is checked, the data is synced to disk and the file closed and checked,
// and only then renamed over the target. Any failure removes the temporary file, leaves the old
// target byte for byte as it was (or absent) and returns false with the reason. A file-size
// limit shows up as a write error only when SIGXFSZ is ignored (the program does that at start).

#include <QByteArray>
#include <QString>

namespace mockrig {

// Replaces path with bytes as described above. The new file keeps the old one's permissions
// (a new one gets the usual 0666 less the umask). *reason, when given, gets "<step> <file>:
// <system text>" on failure.
bool saveWholeFile(const QString& path, const QByteArray& bytes, QString* reason = nullptr);

}  // namespace mockrig
