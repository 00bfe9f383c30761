/*
 * Checks the path, file, program-folder and time helpers against a real temporary folder and fixed
 * inputs. The file tests separate two kinds of failure: an ordinary "nothing to do" comes back as
 * false, while an error from the platform is thrown as filesystem_error. Two tests change state of
 * the whole process, the program folder and the time zone, and put it back before they end.
 */
#include "foundation/FileHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

using namespace Travine;
using travine::test::TempDir;

TEST(FileHelpers, FileNameParts)
{
    // The last dot starts the extension unless it is the first character of the name, so
    // "..profile" splits at its second dot into "." and ".profile". The names "." and ".." are all
    // stem, and a path ending in a separator has neither part. A backslash separates folders too.
    const struct {
        const char* path;
        const char* extension;
        const char* stem;
    } cases[] = {
        {"/data/layer.gds", ".gds", "layer"},
        {"C:\\Apps\\Tool\\prog.exe", ".exe", "prog"},
        {"dir/archive.tar.gz", ".gz", "archive.tar"},
        {"dir/README", "", "README"},
        {"dir/.profile", "", ".profile"},
        {"dir/..profile", ".profile", "."},
        {"dir/name.", ".", "name"},
        {"dir/.", "", "."},
        {"dir/..", "", ".."},
        {"dir.d/", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetFileExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(GetFileStem(c.path), c.stem) << c.path;
    }
}

TEST(FileHelpers, CreateTestSizeAndRemove)
{
    TempDir dir;
    const std::string deep = dir.dirText() + "/a/b/c";  // the doubled separator is accepted
    EXPECT_FALSE(IsPathExists(deep));
    EXPECT_TRUE(CreateDirectories(deep));
    EXPECT_TRUE(IsPathExists(deep));
    // The folders exist by now, so nothing is created and the result is false, not an exception.
    EXPECT_FALSE(CreateDirectories(deep));
    EXPECT_EQ(GetFileSize(deep), 0);

    const std::string file = dir.writeFile("a/b/c/data.bin", std::string(1234, 'x')).string();
    EXPECT_EQ(GetFileSize(file), 1234);
    EXPECT_TRUE(RemoveFile(file));
    EXPECT_FALSE(RemoveFile(file));
    // Asking for the size of a missing file throws, whereas removing it a second time only
    // returned false.
    EXPECT_THROW(GetFileSize(file), std::filesystem::filesystem_error);

    dir.writeFile("a/b/other.txt", "1");
    EXPECT_TRUE(RemoveAll(dir.dirText() + "a"));
    EXPECT_FALSE(IsPathExists(dir.dirText() + "a"));
    EXPECT_FALSE(RemoveAll(dir.dirText() + "a"));
}

TEST(FileHelpers, PlatformErrorsAreRaised)
{
    TempDir dir;
    const auto blocker = travine::test::MakeUnwritablePath(dir);
    EXPECT_THROW(CreateDirectories(blocker.string() + "/Log"), std::filesystem::filesystem_error);
    EXPECT_FALSE(IsPathExists(blocker.string() + "/Log"));  // "not a folder" is "does not exist"
    const std::string full = dir.writeFile("full/x", "1").parent_path().string();
    EXPECT_THROW(RemoveFile(full), std::filesystem::filesystem_error);  // folder not empty
}

TEST(FileHelpers, AppDirectoryEndsWithSeparator)
{
    const std::string real = GetAppDirectory();
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.back(), '/');
    // Needs an entry named foundation_tests in the program folder, so renaming it breaks this
    // check.
    EXPECT_TRUE(IsPathExists(real + "foundation_tests"));
    SetAppDirectoryForTesting("/tmp/x/");
    EXPECT_EQ(GetAppDirectory(), "/tmp/x/");
    // An empty text drops the override and brings the real folder back.
    SetAppDirectoryForTesting("");
    EXPECT_EQ(GetAppDirectory(), real);
}

TEST(FileHelpers, TimeTexts)
{
    // A fixed instant in a fixed zone: 2021-03-04 13:14:15.005 UTC.
    const char* oldTz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string savedTz = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The 5 ms at the end show that milliseconds are padded to three digits.
    const int64_t ms = 1614863655005LL;
    const struct {
        uint16_t kind;
        const char* text;
    } cases[] = {
        {1, "20210304"},           {10, "20210304_131415"}, {11, "2021-03-04 13:14:15"},
        {12, "2021-03-04 13:14:15.005"}, {13, "2021-03-04"}, {14, "131415"},
        {2, ""},                   {0, ""},
    };
    // EXPECT carries on after a mismatch, so the time zone is restored below even when a case
    // fails.
    for (const auto& c : cases)
        EXPECT_EQ(TimeText(ms, c.kind), c.text) << "kind " << c.kind;
    if (oldTz)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    EXPECT_TRUE(std::regex_match(NowText(12), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
    // Whole seconds cut the fraction off, so this is never later than now, and the difference can
    // reach 999 ms without any delay.
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t now = NowMs();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5000);
}
