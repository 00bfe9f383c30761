#pragma once
// Helpers for the entity tests: a kernel log captured into a temporary folder.

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <string>

namespace travine::test {

// Points the kernel log at a fresh temporary folder for the guard's lifetime.
class LogCapture {
public:
    LogCapture()
    {
        Travine::SetAppDirectoryForTesting(m_dir.dirText());
        Travine::CKernelLog::GetInstance()->Open("EntityTest", 0, 0);
    }
    ~LogCapture() { Travine::SetAppDirectoryForTesting(""); }

    std::string Text() const
    {
        const std::string path = Travine::CKernelLog::GetInstance()->GetFilePath();
        if (!std::filesystem::exists(path))
            return {};
        return ReadFile(path);
    }
    size_t Count(const std::string& needle) const
    {
        const std::string text = Text();
        size_t count = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
            ++count;
        return count;
    }
    bool Has(const std::string& needle) const { return Count(needle) > 0; }

private:
    TempDir m_dir{"travine-entity"};
};

}  // namespace travine::test
