#pragma once
// The subset of the Galil command language that the main program's KDT105 driver and gclib
// send, interpreted against a SimulatedStage. Replies end with the prompt ":"; errors are "?:".

#include <QByteArray>
#include <QString>

namespace mockrig {

struct SimulatedStage;

// Answers one command (upper case only; trimmed, CR and LF removed) and applies its effect.
QString executeGalilCommand(SimulatedStage& stage, const QString& command);

// The query commands TP*, SC*, TC*, TA, TH, MG_BG; a longer text that only starts with TP, SC
// or TC answers ":".
QString answerGalilQuery(const SimulatedStage& stage, const QString& command);

// Whether bytes without a terminator already form a whole command that can be answered.
bool isCompleteGalilCommand(const QByteArray& bytes);

// True when bytes are the prefix followed by nothing, "X", "Y" or "XY".
bool parseGalilAxisSuffix(const QByteArray& bytes, const QByteArray& prefix);

}  // namespace mockrig
