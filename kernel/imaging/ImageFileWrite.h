#pragma once
// Writes a whole image file through a temporary file beside it and a rename, so a failed save
// leaves neither half a file nor a damaged older one.

#include "savefile/OutputFile.h"

#include <string>

namespace Travine {

// False on any failure; why (when given) gets the reason.
inline bool WriteImageFile(const std::string& path, const void* data, size_t size, std::string* why = nullptr)
{
    COutputFile file;
    const bool ok = file.Open(path) && file.Write(data, size) && file.Commit();
    if (why)
        *why = file.GetError();
    return ok;
}

}  // namespace Travine
