#pragma once
// A text a test makes (rows dumped, a database's digest) compared line by line with the one kept
// in a fixture file. Running the tests with TRAVINE_WRITE_FIXTURES=1 writes the fixture anew from
// the text first, on a build whose results are known to be right.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace travine::test {

inline void ExpectTextFixture(const std::string& text, const std::filesystem::path& fixture)
{
    if (const char* write = std::getenv("TRAVINE_WRITE_FIXTURES"); write && std::string(write) == "1") {
        std::filesystem::create_directories(fixture.parent_path());
        std::ofstream(fixture, std::ios::binary) << text;
    }
    std::ifstream in(fixture, std::ios::binary);
    ASSERT_TRUE(in) << fixture;
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream got(text), want(expected);
    std::string a, b;
    for (int line = 1;; ++line) {
        const bool moreGot = static_cast<bool>(std::getline(got, a));
        const bool moreWant = static_cast<bool>(std::getline(want, b));
        if (!moreGot && !moreWant)
            break;
        ASSERT_EQ(a, b) << fixture.filename().string() << " line " << line;
    }
}

}  // namespace travine::test
