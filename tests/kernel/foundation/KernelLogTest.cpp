#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Travine;

TEST(KernelLog, OpenWritesLinesIntoDatedFileUnderLog)
{
    travine::test::TempDir dir;
    SetAppDirectoryForTesting(dir.dirText());
    CKernelLog* log = CKernelLog::GetInstance();
    ASSERT_TRUE(log->Open("Travine", 1, 0x0F));
    log->Write(LOG_INFO, "%s", "----------Log Start----------");
    const std::string path = log->GetFilePath();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path() / "Log");
    EXPECT_NE(travine::test::ReadFile(path).find("[Info] Common/Log/Log(186)----------Log Start----------\n"),
              std::string::npos);
    SetAppDirectoryForTesting("");
}
