#pragma once
// Where the commands of a CIF text end. A command ends at a ';' that stands outside comments; a
// comment runs from '(' to its matching ')', nested as CIF allows, whatever it holds (';' too).
// A command led by a digit is a user extension ("94 label x y;"): its text is taken as written
// up to its ';', parentheses included, as KLayout takes it. Blanks before a command are what
// CIF counts as blanks: every byte but upper-case letters, digits, '(', ')', '-' and ';'.
//
// The scan is fed the text in runs of any size; it knows nothing of lines, and counts offsets
// only from its last Reset.

#include <cstddef>
#include <cstdint>

namespace Travine {

class CCifCommandScan {
public:
    // Takes bytes up to the end of the next command: returns how many it took, the ';' that ends
    // the command included, and sets ended; without such a ';' it takes them all and the next
    // run goes on with the same command.
    size_t Feed(const char* data, size_t size, bool& ended);
    // The bytes fed end inside a comment.
    bool InComment() const { return m_iDepth > 0; }
    // The bytes fed since the last command ended hold more than blanks and closed comments.
    bool InCommand() const { return m_state != State::Between; }
    // Bytes fed before the '(' of the comment still open, and before the first byte of the
    // command not yet ended, counted from the last Reset.
    uint64_t CommentStart() const { return m_uiCommentAt; }
    uint64_t CommandStart() const { return m_uiCommandAt; }
    // Bytes fed since the last Reset.
    uint64_t Fed() const { return m_uiFed; }
    void Reset() { *this = CCifCommandScan(); }

private:
    enum class State : uint8_t { Between, Command, Extension };
    State m_state = State::Between;
    int64_t m_iDepth = 0;
    uint64_t m_uiFed = 0;
    uint64_t m_uiCommentAt = 0;
    uint64_t m_uiCommandAt = 0;
};

// The end of the command that starts at data[from]: the index past its ';', or 0 when the bytes
// up to size end first (scan, reset at from, then tells where they stop).
size_t CifCommandEnd(const char* data, size_t from, size_t size, CCifCommandScan& scan);

}  // namespace Travine
