#pragma once
// For a case that needs a process of its own whatever ran before it in this one (the test
// program run whole): runs the case alone in a new process of the same program.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace travine::test {

// The case now running, alone in a new process of this test program; its exit code as
// RunProgram gives it (-1 when it did not end within timeoutMs), its output in *output.
inline int RunCurrentCaseInNewProcess(std::string* output = nullptr, int timeoutMs = 300000)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr)
        return -1;
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return RunProgram("/proc/self/exe", {"--gtest_filter=" + name}, output, timeoutMs);
}

}  // namespace travine::test
