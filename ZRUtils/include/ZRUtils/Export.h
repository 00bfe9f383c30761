#pragma once
// Marks the library's exported interface.
#define ZRUTILS_EXPORT __attribute__((visibility("default")))
