#pragma once
// Result codes of acsbridge. 0 is success; a positive number is the controller's own error number
// (from an error reply "?nnnn\r"); -60001 .. -60011 are the library's codes below; the remaining
// codes follow the generic network-library table that acs_strerror knows.

#include "ACSExport.h"

enum : int {
    ACS_OK = 0,
    ACS_ERR_INVALID_PREFIX = -60001,  // parser: unknown prefix byte
    ACS_ERR_INVALID_SUFFIX = -60002,  // parser: suffix byte with bit 0 set
    ACS_ERR_INVALID_TYPE = -60003,    // read or write of an unsupported value type
    ACS_ERR_UNEXPECTED_FRAME = -60004,  // a frame of a prefix the request does not accept
    ACS_ERR_EXPECT_BODY = -60005,     // command or write answered by a body that is no error reply
    ACS_ERR_CONTENT_LENGTH = -60006,  // read data not a whole number of elements
    ACS_ERR_NOT_CONNECTED = -60007,   // request while not connected, or link lost while pending
    ACS_ERR_TIMEOUT = -60008,         // no answer within the call time-out
    ACS_ERR_WRITE = -60009,           // the frame could not be handed to the socket
    ACS_ERR_CALL_ID = -60010,         // all 255 call ids in use
    ACS_ERR_REQUEST_ID = -60011,      // all 255 request ids in use
    ACS_ERR_READ_LIMIT = -60012,      // a read collected more bytes than the client's limit

    // Codes of the generic table that the library raises itself.
    ACS_ERR_SOCKET = -1011,       // "socket() error": the address could not be resolved
    ACS_ERR_CONNECT = -1015,      // "connect() error"
    ACS_ERR_OVER_LIMIT = 1022,    // "Over the limit": a frame payload above 1400 bytes
};

// Text of a result code; never null, "Undefined error" for codes without one. Codes 1 to 133 get
// the C library's strerror text.
ACSBRIDGE_API const char* acs_strerror(int code);
