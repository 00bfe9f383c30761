/*
 * Turns a result code into a text that the caller neither frees nor copies. Codes 1 to 133 are
 * answered from a process-wide copy of the C library's messages, built on the first such request;
 * other codes are looked up in a fixed table, with one fallback text when nothing matches. Both
 * stores live in static storage and are not changed once built, so concurrent callers need no
 * lock.
 */
#include "ACSError.h"

#include <array>
#include <cstring>
#include <string>

namespace {

struct CodeText {
    int code;
    const char* text;
};

// Codes from 1 to 133 must not be entered here: acs_strerror answers that range before it looks at
// this table, so such an entry would never be found. Order is free while codes stay unique; of two
// equal codes the first wins.
constexpr CodeText kTexts[] = {
    {-60001, "ACS invalid prefix start tag"},
    {-60002, "ACS invalid suffix start tag"},
    {-60003, "ACS invalid value type"},
    {-60004, "ACS unexpect suffix start tag"},
    {-60005, "ACS expect body"},
    {-60006, "ACS unreasonable content length"},
    {-60007, "ACS not connected"},
    {-60008, "ACS request timeout"},
    {-60009, "ACS channel write error"},
    {-60010, "ACS generate callid failed"},
    {-60011, "ACS generate requestid faild"},
    {-60012, "ACS read data exceeds the limit"},
    {0, "OK"},
    {-1001, "malloc() error"},
    {-1002, "realloc() error"},
    {-1003, "calloc() error"},
    {-1004, "free() error"},
    {-1011, "socket() error"},
    {-1012, "bind() error"},
    {-1013, "listen() error"},
    {-1014, "accept() error"},
    {-1015, "connect() error"},
    {-1016, "recv() error"},
    {-1017, "send() error"},
    {-1018, "recvfrom() error"},
    {-1019, "sendto() error"},
    {-1020, "setsockopt() error"},
    {-1021, "getsockopt() error"},
    {1000, "Unknown error"},
    {1001, "Null parameter"},
    {1002, "Null pointer"},
    {1003, "Null data"},
    {1004, "Null handle"},
    {1011, "Invalid parameter"},
    {1012, "Invalid pointer"},
    {1013, "Invalid data"},
    {1014, "Invalid handle"},
    {1015, "Invalid json"},
    {1016, "Invalid xml"},
    {1017, "Invalid format"},
    {1018, "Invalid protocol"},
    {1019, "Invalid package"},
    {1021, "Out of range"},
    {1022, "Over the limit"},
    {1023, "Mismatch"},
    {1024, "Parse failed"},
    {1030, "Open file failed"},
    {1031, "Save file failed"},
    {1032, "Read file failed"},
    {1033, "Write file failed"},
    {1040, "SSL/TLS error"},
    {1041, "New SSL_CTX failed"},
    {1042, "New SSL failed"},
    {1043, "SSL handshake failed"},
    {1100, "Task timeout"},
    {1101, "Task queue full"},
    {1102, "Task queue empty"},
    {1400, "Bad request"},
    {1401, "Bad response"},
    {4000, "grpc no error"},
    {4001, "grpc status: cancelled"},
    {4002, "grpc unknown error"},
    {4003, "grpc status: invalid argument"},
    {4004, "grpc status: deadline"},
    {4005, "grpc status: not found"},
    {4006, "grpc status: already exists"},
    {4007, "grpc status: permission denied"},
    {4008, "grpc status: resource exhausted"},
    {4009, "grpc status: failed precondition"},
    {4010, "grpc status: aborted"},
    {4011, "grpc status: out of range"},
    {4012, "grpc status: unimplemented"},
    {4013, "grpc internal error"},
    {4014, "grpc service unavailable"},
    {4015, "grpc status: data loss"},
};

// Starts at 1, not 0, so that code 0 reaches the table and reads "OK" instead of the C library's
// text for it.
constexpr int kFirstSystemError = 1;
constexpr int kLastSystemError = 133;

// strerror is neither thread-safe nor stable; the texts are copied once, at first use.
const std::array<std::string, kLastSystemError + 1>& SystemTexts()
{
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; the others wait until the array is complete.
    static const auto texts = [] {
        std::array<std::string, kLastSystemError + 1> t;
        char buffer[256];
        for (int code = kFirstSystemError; code <= kLastSystemError; ++code) {
            // The GNU strerror_r returns a pointer that may or may not be into the buffer.
            const char* text = strerror_r(code, buffer, sizeof buffer);
            // The assignment copies the characters, which is needed because the next pass reuses
            // buffer. The code is the index, so slot 0 stays empty and is never asked for.
            t[size_t(code)] = text ? text : "Undefined error";
        }
        return t;
    }();
    return texts;
}

}  // namespace

const char* acs_strerror(int code)
{
    if (code >= kFirstSystemError && code <= kLastSystemError)
        return SystemTexts()[size_t(code)].c_str();
    // A linear scan, reached by 0, negative codes and those above 133; for example 134 matches no
    // entry and gets the fallback.
    for (const auto& entry : kTexts)
        if (entry.code == code)
            return entry.text;
    return "Undefined error";
}
