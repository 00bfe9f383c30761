/*
 * Plays the text side of a Galil motion controller on top of a SimulatedStage. executeGalilCommand
 * tidies one command, passes queries to answerGalilQuery and otherwise changes axis fields or just
 * acknowledges. Replies end in a colon, with "?:" for a command that is not recognised. Settings,
 * targets and the start of a move are separate commands: PA or FIX prepares an axis, and BG sets
 * it moving. isCompleteGalilCommand judges whether received bytes already form a whole command.
 */
#include "GalilCommands.h"

#include "SimulatedStage.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace mockrig {
namespace {

double toNumber(const QString& text)
{
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? v : 0.0;
}

long long roundCounts(double v)
{
    return std::llround(v);  // halves away from zero
}

// Applies the first two comma-separated values after a three-character prefix to X and Y.
template <typename Apply>
void applyValues(const QString& text, Apply apply)
{
    // split keeps empty parts, and that preserves the axis positions: "PA ,500" leaves X alone and
    // gives Y 500, while "PA 100" touches X only. Values after the second are ignored.
    const QStringList parts = text.mid(3).trimmed().split(QLatin1Char(','));
    if (parts.size() > 0 && !parts[0].trimmed().isEmpty())
        apply(StageAxisId::X, toNumber(parts[0]));
    if (parts.size() > 1 && !parts[1].trimmed().isEmpty())
        apply(StageAxisId::Y, toNumber(parts[1]));
}

// Axes named after a two-letter command: none named means both.
void forAxes(SimulatedStage& stage, const QString& text, void (*action)(StageAxis&))
{
    // "BG" acts on both axes and "BGX" on X alone. Text that names neither axis changes nothing,
    // though the caller still acknowledges it.
    const QString rest = text.mid(2);
    const bool both = rest.isEmpty();
    if (both || rest.contains(QLatin1Char('X')))
        action(stage.x);
    if (both || rest.contains(QLatin1Char('Y')))
        action(stage.y);
}

const QString kAck = QStringLiteral(":");
const QString kError = QStringLiteral("?:");

}  // namespace

// Expects the text already trimmed and compares it whole. A position pair of 10.5 and -3 is
// answered as "11,-3", a line break and the colon; text that matches no query gets the bare colon.
QString answerGalilQuery(const SimulatedStage& stage, const QString& t)
{
    const QString crlf = QStringLiteral("\r\n");
    auto pos = [](double v) { return QString::number(roundCounts(v)); };
    if (t == QLatin1String("TPXY") || t == QLatin1String("TP"))
        return pos(stage.x.position) + QLatin1Char(',') + pos(stage.y.position) + crlf + kAck;
    if (t == QLatin1String("TPX"))
        return pos(stage.x.position) + crlf + kAck;
    if (t == QLatin1String("TPY"))
        return pos(stage.y.position) + crlf + kAck;
    if (t == QLatin1String("SCXY") || t == QLatin1String("SC"))
        return QString::number(stage.x.stopCode) + QLatin1Char(',') + QString::number(stage.y.stopCode) +
               crlf + kAck;
    if (t == QLatin1String("SCX"))
        return QString::number(stage.x.stopCode) + crlf + kAck;
    if (t == QLatin1String("SCY"))
        return QString::number(stage.y.stopCode) + crlf + kAck;
    if (t == QLatin1String("TC1") || t == QLatin1String("TC") || t == QLatin1String("TA") ||
        t == QLatin1String("MG_BG"))
        return QStringLiteral("0") + crlf + kAck;
    if (t == QLatin1String("TH"))
        return QStringLiteral("CONTROLLER IP ADDRESS 127,0,0,1 ETHERNET ADDRESS 00-50-4C-20-51-05\r\n"
                              "IHA TCP PORT 23 TO IP ADDRESS 127,0,0,1 PORT 5001\r\n"
                              "IHB AVAILABLE\r\n:");
    return kAck;
}

QString executeGalilCommand(SimulatedStage& stage, const QString& command)
{
    // The comparisons below are case-sensitive, so the mnemonics must be in upper case.
    QString t = command.trimmed();
    t.remove(QLatin1Char('\r'));
    t.remove(QLatin1Char('\n'));
    auto starts = [&t](const char* prefix) { return t.startsWith(QLatin1String(prefix)); };
    auto is = [&t](const char* text) { return t == QLatin1String(text); };

    if (t.isEmpty())
        return kAck;
    // Has to come before the list of accepted prefixes: "MG_BG" also begins with "MG_" and would
    // get a bare colon instead of its "0".
    if (starts("TP") || starts("SC") || starts("TC") || is("TH") || is("TA") || is("MG_BG"))
        return answerGalilQuery(stage, t);
    if (t == QStringLiteral("\x12\x16"))
        return kAck;
    if (starts("AC ")) {
        applyValues(t, [&](StageAxisId a, double v) { stage.axis(a).acceleration = v; });
        return kAck;
    }
    if (starts("DC ")) {
        applyValues(t, [&](StageAxisId a, double v) { stage.axis(a).deceleration = v; });
        return kAck;
    }
    if (starts("SP ")) {
        // The floor of 2 keeps the speed above zero: "SP 0,5000" sets X to 2 and Y to 5000.
        applyValues(t, [&](StageAxisId a, double v) { stage.axis(a).speed = std::max(v, 2.0); });
        return kAck;
    }
    if (starts("SPX=") || starts("SPY=")) {
        // The axis letter is at index 2 and the value starts at index 4, after the equals sign.
        stage.axis(t[2] == QLatin1Char('X') ? StageAxisId::X : StageAxisId::Y).speed =
            std::max(toNumber(t.mid(4)), 2.0);
        return kAck;
    }
    if (starts("PA ")) {
        applyValues(t, [&](StageAxisId a, double v) { stage.setTarget(a, v); });
        return kAck;
    }
    if (starts("DP ")) {
        applyValues(t, [&](StageAxisId a, double v) { stage.axis(a).position = stage.clampToTravel(a, v); });
        // Runs for both axes even if one value was given. Setting the target to the position
        // leaves no distance to travel after the coordinates were redefined.
        for (StageAxis* axis : {&stage.x, &stage.y}) {
            axis->target = axis->position;
            axis->limitCode = 0;
            axis->stopCode = 1;
        }
        return kAck;
    }
    if (starts("JGX=") || starts("JGY=")) {
        stage.axis(t[2] == QLatin1Char('X') ? StageAxisId::X : StageAxisId::Y).speed =
            std::max(std::fabs(toNumber(t.mid(4))), 2.0);
        return kAck;
    }
    if (is("FIX") || is("FIY")) {
        StageAxis& axis = stage.axis(t[2] == QLatin1Char('X') ? StageAxisId::X : StageAxisId::Y);
        axis.target = 0;
        axis.limitCode = 0;
        // Only marks the index search; the axis is set moving by a later BG.
        axis.findIndexPending = true;
        return kAck;
    }
    if (starts("BG")) {
        forAxes(stage, t, [](StageAxis& a) {
            a.moving = true;
            // Stop code 0 is what SC then reports, until something sets another code. The velocity
            // restarts from 0.
            a.stopCode = 0;
            a.velocity = 0;
        });
        return kAck;
    }
    if (starts("ST")) {
        forAxes(stage, t, [](StageAxis& a) {
            a.moving = false;
            // Cleared along with the motion so that a later BG does not pick up an abandoned index
            // search.
            a.findIndexPending = false;
            a.velocity = 0;
            a.stopCode = 4;
        });
        return kAck;
    }
    if (is("AB")) {
        // Unlike ST, this takes no axis letters, and its stop code is 7 rather than 4.
        for (StageAxis* a : {&stage.x, &stage.y}) {
            a->moving = false;
            a->findIndexPending = false;
            a->velocity = 0;
            a->stopCode = 7;
        }
        return kAck;
    }
    // Acknowledged without any effect on the stage. These are prefixes, so "KPX=5" matches "KP".
    static const char* const accepted[] = {"MO", "SH", "DS", "DB", "KP", "KI", "KD", "K1", "K2", "K3",
                                           "IL", "ZN", "ZP", "FN", "FC", "FV", "TL", "ER", "MT", "CE",
                                           "CN", "TM", "OE", "CP", "EO", "CW", "MG_", "MG "};
    for (const char* prefix : accepted) {
        if (starts(prefix))
            return kAck;
    }
    if (is("BN") || is("HM") || is("FE") || is("ID") || is("QP"))
        return kAck;
    // Also reached by a known command in the wrong form, such as "PA100", because the branch above
    // requires the space.
    return kError;
}

bool parseGalilAxisSuffix(const QByteArray& bytes, const QByteArray& prefix)
{
    if (!bytes.startsWith(prefix))
        return false;
    const QByteArray rest = bytes.mid(prefix.size());
    // The suffix must match exactly: "BGXY" passes for the prefix "BG", "BGYX" does not.
    return rest.isEmpty() || rest == "X" || rest == "Y" || rest == "XY";
}

bool isCompleteGalilCommand(const QByteArray& raw)
{
    const QByteArray t = raw.trimmed().toUpper();
    if (t.isEmpty())
        return false;
    // Trimming has removed outer blanks, so a blank found here has text after it: "PA 1" is
    // complete, while "PA " has shrunk to "PA" and is not.
    if (t.contains(' ') || t.contains('\t'))
        return true;
    const qsizetype eq = t.indexOf('=');
    if (eq > 0)
        return eq != t.size() - 1;
    // Commands that need no argument, so the bare word is enough.
    static const char* const whole[] = {"AB", "BN", "FE", "FIX", "FIY", "HM", "MG_BG", "TA", "TC", "TC1", "TH"};
    for (const char* w : whole) {
        if (t == w)
            return true;
    }
    for (const char* prefix : {"BG", "MO", "SC", "SH", "ST", "TP"}) {
        if (parseGalilAxisSuffix(t, prefix))
            return true;
    }
    return false;
}

}  // namespace mockrig
