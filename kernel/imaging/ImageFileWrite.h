#pragma once
// Writes a whole image file through a temporary file beside it and a rename, so a failed save
// leaves neither half a file nor a damaged older one.

#include "savefile/OutputFile.h"

#include <string>

namespace Travine {

inline bool WriteImageFile(const std::string& path, const void* data, size_t size)
{
    COutputFile file;
    if (!file.Open(path))
        return false;
    file.Write(data, size);
    return file.Commit();
}

}  // namespace Travine
