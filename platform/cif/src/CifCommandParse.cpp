/*
 * Reads one CIF command character by character and fills a CifCommand with its kind and numbers.
 * CifParseCommand clears both outputs, wraps the text in a Cursor and lets Parser::Run skip
 * comments and pick a handler by the command letter. The handlers for symbols, layers, shapes and
 * calls leave the closing ';' to Run and set the kind only after their whole text has passed. A
 * missing or oversized number does not stop a handler: it reads as 0, the Cursor keeps the first
 * such fault, and Run fails the command afterwards. The Cursor relies on the last character being
 * the ';'.
 */
#include "cif/CifCommandParse.h"

namespace Travine {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
// White space in the ordinary sense, much narrower than a CIF blank, which also takes in
// lower-case letters and commas.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsNameChar(char c) { return IsDigit(c) || IsUpper(c) || (c >= 'a' && c <= 'z') || c == '_'; }

// A character cursor over one command, whose last character is its ';'.
class Cursor {
public:
    Cursor(const char* data, size_t size) : m_data(data), m_size(size) {}

    // The character at the position, advancing; the last character sets the end flag and is
    // returned again by later calls. 0 for an empty command.
    char Get()
    {
        if (m_size == 0) {
            m_end = true;
            return 0;
        }
        // The size is at least 1 here, so the subtraction cannot wrap. The position never moves
        // past the last character; taking that one only sets the end flag.
        if (m_pos < m_size - 1)
            return m_data[m_pos++];
        m_end = true;
        return m_data[m_size - 1];
    }
    // The character at the position without advancing; 0 once the end is reached.
    char Peek() const { return End() ? 0 : m_data[m_pos]; }
    bool End() const { return m_end || m_size == 0; }
    size_t Pos() const { return m_pos; }
    std::string Text() const { return std::string(m_data, m_size); }

    // The first number the command could not do without that was missing or beyond 32 bits.
    void NumberFault(const char* fault)
    {
        // Later faults often follow from the first: in "B 99999999999;" the oversized length is
        // kept as the reason, and the numbers missing after it do not replace it.
        if (!m_numberFault)
            m_numberFault = fault;
    }
    const char* GetNumberFault() const { return m_numberFault; }
    void ClearNumberFault() { m_numberFault = nullptr; }

private:
    const char* m_data;
    size_t m_size;
    size_t m_pos = 0;
    // Set when the last character is taken, not when the position reaches it, so Peek still shows
    // the ';' until it is consumed.
    bool m_end = false;
    const char* m_numberFault = nullptr;
};

class Parser {
public:
    Parser(Cursor& in, CifCommand& out, CifParseNotes& notes) : m_in(in), m_out(out), m_notes(notes) {}

    bool Run()
    {
        bool result = true;
        // The loop is what lets comments stand before a command: after a comment it goes round for
        // the next character, and after a handler it meets the ';' left for it and returns.
        for (;;) {
            SkipBlanks();
            // The last character (the ';') was consumed by a skip: the command is done.
            if (m_in.End())
                return result;
            const char c = m_in.Get();
            if (c == ';')
                return result;
            switch (c) {
            case '(': {
                // Counts the comments nested inside this one. In "(a(b)c)" the inner '(' makes it
                // 1, the first ')' brings it back to 0, and the second ')' finds 0 and ends the
                // comment.
                int depth = 0;
                while (!m_in.End()) {
                    const char k = m_in.Get();
                    if (k == '(')
                        ++depth;
                    else if (k == ')' && depth-- == 0)
                        break;
                }
                break;
            }
            case 'E':
                m_out.kind = CifCommand::Kind::End;
                SkipToTerminator();
                break;
            case 'D': {
                SkipBlanks();
                const char d = m_in.Get();
                if (d == 'S') {
                    result = Define();
                } else if (d == 'F') {
                    m_out.kind = CifCommand::Kind::DefineFinish;
                    SkipToTerminator();
                } else if (d == 'D') {
                    Warn("ParseOneCmd 'DD' Command Ignored!");
                    m_out.kind = CifCommand::Kind::DefineDelete;
                    SkipSeparators();
                    ReadDigits();
                    SkipToTerminator();
                } else {
                    Warn("ParseOneCmd Invalid 'D' SubCommand!");
                    m_out.kind = CifCommand::Kind::Unknown;
                    SkipToTerminator();
                }
                break;
            }
            case 'B': result = Box(); break;
            case 'C': result = Call(); break;
            case 'L': result = Layer(); break;
            case 'P': result = Polygon(); break;
            case 'R': result = Flash(); break;
            case 'W': result = Wire(); break;
            default:
                if (IsDigit(c)) {
                    // What an extension holds is not read: its numbers cannot fail the file.
                    Extension(c);
                    // The fault has to go before the check below the switch, which would fail the
                    // command. Error lines logged on the way stay in the notes, so they can
                    // accompany a true result.
                    m_in.ClearNumberFault();
                    break;
                }
                Warn("ParseOneCmd Unknown Command!");
                m_out.kind = CifCommand::Kind::Unknown;
                SkipToTerminator();
                break;
            }
            // A handler can return true on a bad number, because ReadDigits only notes the fault.
            // "B 10 10 0;" gets through Box with cy as 0 and fails here with "缺少数值".
            if (result && m_in.GetNumberFault()) {
                m_notes.failure = m_in.GetNumberFault();
                result = false;
            }
            if (!result) {
                if (!m_notes.failure)
                    m_notes.failure = "命令格式错误";
                // Points or steps read before the failure can remain in the record. The false
                // result is what tells a failed command from an empty one, whose kind is None as
                // well.
                m_out.kind = CifCommand::Kind::None;
                return false;
            }
        }
    }

private:
    void Error(const char* what) { m_notes.errors.push_back(std::string(what) + " Cmd:" + m_in.Text()); }
    void Warn(const char* what) { m_notes.warnings.push_back(std::string(what) + " Cmd:" + m_in.Text()); }

    // Stops at capitals, so it belongs wherever a letter may carry meaning, such as the command
    // letter or the T, R or M of a call.
    void SkipBlanks()
    {
        while (!m_in.End()) {
            const char c = m_in.Peek();
            if (IsUpper(c) || IsDigit(c) || c == '(' || c == ')' || c == '-' || c == ';')
                return;
            m_in.Get();
        }
    }
    // Passes capitals too, so it belongs where only a number can follow. Used before a call step,
    // it would swallow the step's letter.
    void SkipSeparators()
    {
        while (!m_in.End()) {
            const char c = m_in.Peek();
            if (IsDigit(c) || c == '(' || c == ')' || c == '-' || c == ';')
                return;
            m_in.Get();
        }
    }
    void SkipToTerminator()
    {
        while (!m_in.End())
            if (m_in.Get() == ';')
                return;
    }
    // Only peeks at the ';', since Run takes it to end the command. Anything else left over, such
    // as a fourth number in a round flash, fails the command.
    bool RequireTerminator(const char* what)
    {
        SkipBlanks();
        if (m_in.End() || m_in.Peek() != ';') {
            Error(what);
            return false;
        }
        return true;
    }

    int32_t ReadDigits()
    {
        if (m_in.End() || !IsDigit(m_in.Peek())) {
            Error("ReadIntegerDigits Digit Error!");
            m_in.NumberFault("缺少数值");
            return 0;
        }
        int64_t value = 0;
        bool overflow = false;
        while (!m_in.End() && IsDigit(m_in.Peek())) {
            const int digit = m_in.Get() - '0';
            if (!overflow) {
                // Once past 2147483647 the value is frozen, so int64_t cannot overflow however
                // long the number is, while the loop still consumes the remaining digits.
                value = value * 10 + digit;
                overflow = value > 2147483647;
            }
        }
        if (overflow) {
            Error("ReadIntegerDigits Integer Overflow!");
            m_in.NumberFault("数值超出范围");
            return 0;
        }
        return static_cast<int32_t>(value);
    }
    int32_t ReadSigned()
    {
        SkipSeparators();
        if (!m_in.End() && m_in.Peek() == '-') {
            m_in.Get();
            // ReadDigits gives at most 2147483647, so the negation cannot overflow, and
            // -2147483647 is the lowest value accepted. The digits must follow the sign directly.
            return -ReadDigits();
        }
        return ReadDigits();
    }
    // A label's text: quoted, or up to the next blank.
    void SkipText()
    {
        // SkipBlanks would not do here: it counts lower-case letters as blanks and would eat the
        // start of a label such as "via1".
        SkipSpace();
        if (m_in.End())
            return;
        const char first = m_in.Peek();
        if (first == '"' || first == '\'') {
            m_in.Get();
            while (!m_in.End()) {
                const char c = m_in.Peek();
                if (c == ';')
                    break;  // the terminator is never part of a text
                m_in.Get();
                if (c == first)
                    break;
                // A backslash takes the next character with it, so an escaped quote does not close
                // the text. A ';' is left in place even then.
                if (c == '\\' && !m_in.End() && m_in.Peek() != ';')
                    m_in.Get();
            }
            return;
        }
        while (!m_in.End() && !IsSpace(m_in.Peek()) && m_in.Peek() != ';')
            m_in.Get();
    }
    void SkipSpace()
    {
        while (!m_in.End() && IsSpace(m_in.Peek()))
            m_in.Get();
    }
    void SkipReal()
    {
        SkipSpace();
        while (!m_in.End()) {
            const char c = m_in.Peek();
            if (!(IsDigit(c) || c == '.' || c == '-' || c == 'e' || c == 'E'))
                break;
            m_in.Get();
        }
    }

    bool ReadPoints(std::vector<CifXY>& points)
    {
        for (;;) {
            SkipBlanks();
            if (m_in.End() || m_in.Peek() == ';')
                return true;
            // Remembered to notice a cursor that is stuck: at '(' or ')' neither coordinate read
            // moves it, and without the comparison below the loop would never end.
            const size_t before = m_in.Pos();
            const int32_t x = ReadSigned();
            SkipSeparators();
            // A first coordinate followed by the ';' has no partner: in "P 0 0 10 0 5;" the third
            // round reads 5 and stops here.
            if (m_in.Pos() != before && (m_in.End() || m_in.Peek() == ';')) {
                Error("ReadPoints Odd Number Of Coordinates!");
                m_notes.failure = "坐标个数为奇数";
                return false;
            }
            const int32_t y = ReadSigned();
            if (m_in.Pos() == before) {
                // Neither a number nor the terminator: it would never be passed.
                Error("ReadPoints Point Error!");
                return false;
            }
            points.push_back(CifXY{x, y});
            if (m_in.End())
                return true;
        }
    }

    bool Define()
    {
        SkipSeparators();
        const int32_t number = ReadDigits();
        SkipBlanks();
        int32_t a = 1;
        int32_t b = 1;
        // "DS 5;" keeps the scale at 1 / 1. Once a scale is begun both parts are needed: "DS 5 2;"
        // reads b as 0 and is refused by the zero test, which also keeps b usable as a divisor.
        if (!m_in.End() && m_in.Peek() != ';') {
            SkipSeparators();
            a = ReadDigits();
            SkipSeparators();
            b = ReadDigits();
            if (b == 0 || a == 0) {
                Error(b == 0 ? "StartCommand Denominator Is 0!" : "StartCommand Scale Is 0!");
                m_notes.failure = "DS比例为0";
                return false;
            }
        }
        if (!RequireTerminator("StartCommand Expected ';' Command Terminator!"))
            return false;
        m_out.kind = CifCommand::Kind::DefineStart;
        m_out.number = number;
        m_out.a = a;
        m_out.b = b;
        return true;
    }

    bool Layer()
    {
        SkipBlanks();
        std::string name;
        // The name ends at the first character outside the set and the ';' must come next, so "L
        // NM_1;" gives "NM_1" while "L NM-1;" fails at the '-'.
        while (!m_in.End() && IsNameChar(m_in.Peek()))
            name += m_in.Get();
        if (name.empty()) {
            Error("LayerCommand LayerName Is Empty!");
            m_notes.failure = "层名为空";
            return false;
        }
        if (!RequireTerminator("LayerCommand Expected ';' Command Terminator!"))
            return false;
        m_out.kind = CifCommand::Kind::Layer;
        m_out.name = std::move(name);
        return true;
    }

    bool Box()
    {
        SkipSeparators();
        const int32_t length = ReadDigits();
        SkipSeparators();
        const int32_t width = ReadDigits();
        const int32_t cx = ReadSigned();
        const int32_t cy = ReadSigned();
        SkipBlanks();
        int32_t dx = 0;
        int32_t dy = 0;
        // The direction is optional, but once anything stands before the ';' both of its numbers
        // are required. "B 10,20 0 0;" leaves it at 0 0.
        if (m_in.End() || m_in.Peek() != ';') {
            dx = ReadSigned();
            dy = ReadSigned();
        }
        if (!RequireTerminator("RectangleCommand Expected ';' Command Terminator!"))
            return false;
        m_out.kind = CifCommand::Kind::Box;
        m_out.length = length;
        m_out.width = width;
        m_out.centre = CifXY{cx, cy};
        m_out.direction = CifXY{dx, dy};
        return true;
    }

    bool Flash()
    {
        SkipSeparators();
        const int32_t diameter = ReadDigits();
        const int32_t cx = ReadSigned();
        const int32_t cy = ReadSigned();
        if (!RequireTerminator("CircleCommand Expected ';' Command Terminator!"))
            return false;
        m_out.kind = CifCommand::Kind::RoundFlash;
        m_out.number = diameter;
        m_out.centre = CifXY{cx, cy};
        return true;
    }

    bool Polygon()
    {
        if (!ReadPoints(m_out.points))
            return false;
        // One pair is enough to pass; how many vertices a shape needs is not decided here.
        if (m_out.points.empty()) {
            Error("PolygonRegionCommand PointArray Is Empty!");
            m_notes.failure = "多边形没有坐标";
            return false;
        }
        if (!RequireTerminator("PolygonRegionCommand Expected ';' Command Terminator!"))
            return false;
        m_out.kind = CifCommand::Kind::Polygon;
        return true;
    }

    // W width x y ...: a wire of width 0 is a line, as KLayout reads it.
    bool Wire()
    {
        SkipSeparators();
        // Read apart from the pairs, so the odd-count test in ReadPoints sees coordinates only: "W
        // 20 0 0 100 0;" gives width 20 and two points.
        const int32_t width = ReadDigits();
        if (!ReadPoints(m_out.points))
            return false;
        if (m_out.points.empty()) {
            Error("PolygonLineCommand PointArray Is Empty!");
            m_notes.failure = "线宽或坐标无效";
            return false;
        }
        if (!RequireTerminator("PolygonLineCommand Expected ';' Command Terminator!"))
            return false;
        m_out.kind = CifCommand::Kind::Wire;
        m_out.number = width;
        return true;
    }

    bool Call()
    {
        SkipSeparators();
        const int32_t number = ReadDigits();
        // Each round takes one step, by its letter. "C5 T10,20 MX R0 -1;" calls symbol 5 with a
        // translation by (10, 20), a mirror and a rotation, stored in that order because swapping
        // steps would change the result.
        for (;;) {
            SkipBlanks();
            if (m_in.End() || m_in.Peek() == ';')
                break;
            const char t = m_in.Get();
            CifCallStep step;
            if (t == 'T' || t == 'R') {
                step.kind = t == 'T' ? CifCallStep::Kind::Translate : CifCallStep::Kind::Rotate;
                step.x = ReadSigned();
                step.y = ReadSigned();
            } else if (t == 'M') {
                SkipBlanks();
                // Blanks were skipped after the M, so "M X" and "MX" give the same step.
                const char m = m_in.Get();
                if (m != 'X' && m != 'Y') {
                    Error("CallCommand Invalid 'M' Transformation Argument!");
                    m_notes.failure = "调用变换无效";
                    return false;
                }
                step.kind = m == 'X' ? CifCallStep::Kind::MirrorX : CifCallStep::Kind::MirrorY;
            } else {
                Error("CallCommand Invalid Transformation Argument!");
                m_notes.failure = "调用变换无效";
                return false;
            }
            m_out.steps.push_back(step);
        }
        if (!RequireTerminator("CallCommand Expected ';' Command Terminator!"))
            return false;
        m_out.kind = CifCommand::Kind::Call;
        m_out.number = number;
        return true;
    }

    void Extension(char first)
    {
        m_out.kind = CifCommand::Kind::Extension;
        // Codes 93, 94 and 95 are walked through by their layout and their values dropped.
        // Whatever a branch leaves unread is passed by the skip to the ';' at the end, so an
        // unexpected layout does no harm to the result.
        if (first == '9' && !m_in.End()) {
            const char next = m_in.Peek();
            if (next == '3') {
                m_in.Get();
                for (int i = 0; i < 4; ++i)
                    ReadSigned();
            } else if (next == '4') {
                m_in.Get();
                SkipText();
                ReadSigned();
                ReadSigned();
                SkipBlanks();
                if (!m_in.End() && m_in.Peek() != ';')
                    SkipReal();
            } else if (next == '5') {
                m_in.Get();
                SkipText();
                for (int i = 0; i < 4; ++i)
                    ReadSigned();
            } else if (next == '8') {
                // The ends of the wires after it; without a number, nothing.
                m_in.Get();
                SkipSeparators();
                if (!m_in.End() && IsDigit(m_in.Peek())) {
                    const int32_t type = ReadDigits();
                    // A number beyond 32 bits leaves the kind at Extension instead of setting wire
                    // ends.
                    if (!m_in.GetNumberFault()) {
                        m_out.kind = CifCommand::Kind::WireEnds;
                        // Values other than 0 and 1 count as 2, so "98 7;" gives 2.
                        m_out.number = type == 0 || type == 1 ? type : 2;
                    }
                }
            } else if (!IsDigit(next)) {
                SkipText();
            }
        }
        SkipToTerminator();
    }

    Cursor& m_in;
    CifCommand& m_out;
    CifParseNotes& m_notes;
};

}  // namespace

bool CifParseCommand(const char* data, size_t size, CifCommand& command, CifParseNotes& notes)
{
    // Clearing both lets a caller reuse the same objects; otherwise points and steps would pile up
    // from one command to the next.
    command = CifCommand();
    notes = CifParseNotes();
    if (!data) {
        notes.failure = "命令格式错误";
        notes.errors.push_back("ParseOneCmd Cmd Is Empty!");
        return false;
    }
    // Text of size 0 is no error, unlike a null pointer: the Cursor starts at its end and Run
    // returns true with the kind None.
    Cursor in(data, size);
    return Parser(in, command, notes).Run();
}

size_t CifCommandFirstByte(const char* data, size_t size)
{
    // Only white space is passed, so a comment before the command counts as its first byte: for a
    // line feed, a blank and then "(a) B" the index is 2.
    size_t first = 0;
    while (first < size && IsSpace(data[first]))
        ++first;
    return first;
}

}  // namespace Travine
