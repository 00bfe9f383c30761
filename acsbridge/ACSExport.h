#pragma once
// Symbols of the acsbridge shared library that callers may use. Everything else stays hidden,
// so the Asio code compiled into the library never clashes with another copy in the program.

#if defined(ACSBRIDGE_BUILDING)
#define ACSBRIDGE_API __attribute__((visibility("default")))
#else
#define ACSBRIDGE_API
#endif
