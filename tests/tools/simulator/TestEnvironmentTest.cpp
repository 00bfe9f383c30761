// The environment that every CTest test is registered with reaches the test process whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(TestEnvironment, CTestPassesEveryEntry)
{
    if (Env("TRAVINE_UNDER_CTEST").empty())
        GTEST_SKIP() << "run outside CTest";
    EXPECT_EQ(Env("LANG"), "C.UTF-8");
    EXPECT_EQ(Env("QT_QPA_PLATFORM"), "offscreen");
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    ASSERT_FALSE(runtime.empty());
    struct stat st {};
    ASSERT_EQ(::stat(runtime.c_str(), &st), 0) << runtime;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
