#include "foundation/MappedFile.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

using namespace Travine;
using travine::test::TempDir;

namespace {

// Counts the bytes of the mapping that still read as the file's and those that read as zero.
void CountBytes(const CMappedFile& file, char expected, size_t& kept, size_t& zeros)
{
    kept = 0;
    zeros = 0;
    for (uint64_t i = 0; i < file.GetSize(); ++i) {
        const uint8_t byte = file.GetData()[i];
        kept += byte == static_cast<uint8_t>(expected) ? 1 : 0;
        zeros += byte == 0 ? 1 : 0;
    }
}

}  // namespace

// Another program cutting a mapped file short would kill the reading process with SIGBUS at the
// first byte past the new end; the bytes read as zeros instead and the mapping says it was cut.
TEST(MappedFile, AFileCutShortWhileMappedReadsZerosPastItsNewEndAndSaysSo)
{
    TempDir dir;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto cutPath = dir.writeFile("cut.bin", std::string(3 * page + 100, 'x'));
    const auto wholePath = dir.writeFile("whole.bin", std::string(2 * page, 'y'));
    CMappedFile cut;
    CMappedFile whole;
    ASSERT_EQ(cut.Open(cutPath.string()), CMappedFile::Result::Mapped);
    ASSERT_EQ(whole.Open(wholePath.string()), CMappedFile::Result::Mapped);
    EXPECT_EQ(cut.GetData()[0], 'x');  // the first page is resident before the cut
    EXPECT_FALSE(cut.WasCut());

    std::filesystem::resize_file(cutPath, page);
    size_t kept = 0;
    size_t zeros = 0;
    CountBytes(cut, 'x', kept, zeros);
    EXPECT_EQ(kept, page);
    EXPECT_EQ(zeros, 2 * page + 100);
    EXPECT_TRUE(cut.WasCut());
    CountBytes(whole, 'y', kept, zeros);
    EXPECT_EQ(kept, 2 * page);
    EXPECT_FALSE(whole.WasCut());

    // Cut inside a page: the bytes past the new end read as zeros without a bus error, and the
    // mapping still says it was cut, before anything is read too.
    const auto tailPath = dir.writeFile("tail.bin", std::string(page + 100, 't'));
    CMappedFile tail;
    ASSERT_EQ(tail.Open(tailPath.string()), CMappedFile::Result::Mapped);
    std::filesystem::resize_file(tailPath, page + 10);
    EXPECT_TRUE(tail.WasCut());
    CountBytes(tail, 't', kept, zeros);
    EXPECT_EQ(kept, page + 10);
    EXPECT_EQ(zeros, 90u);
    // A file that grows meanwhile is not cut.
    std::filesystem::resize_file(wholePath, 3 * page);
    EXPECT_FALSE(whole.WasCut());

    // Opened again, the file maps at its new size and whole.
    ASSERT_EQ(cut.Open(cutPath.string()), CMappedFile::Result::Mapped);
    EXPECT_EQ(cut.GetSize(), page);
    EXPECT_FALSE(cut.WasCut());
}

#if defined(__SANITIZE_ADDRESS__)
#define MAPPED_FILE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAPPED_FILE_TEST_ASAN 1
#endif
#endif

// A SIGBUS that is no mapped file's still ends the process as it did: by the signal, or, in an
// AddressSanitizer build, whose handler came before ours, by the sanitizer's report and exit.
TEST(MappedFile, OtherBusErrorsStillEndTheProcess)
{
#ifdef MAPPED_FILE_TEST_ASAN
    const auto endedAsBefore = ::testing::ExitedWithCode(1);
    const char* report = "AddressSanitizer: BUS";
#else
    const auto endedAsBefore = ::testing::KilledBySignal(SIGBUS);
    const char* report = "";
#endif
    TempDir dir;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto path = dir.writeFile("other.bin", std::string(2 * page, 'z'));
    CMappedFile mapped;  // puts the handler in place
    ASSERT_EQ(mapped.Open(path.string()), CMappedFile::Result::Mapped);
    EXPECT_EXIT(
        {
            const int fd = ::open(path.c_str(), O_RDWR);
            auto* bytes = static_cast<volatile uint8_t*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0));
            ::ftruncate(fd, 0);
            std::_Exit(bytes[page] == 0 ? 3 : 4);
        },
        endedAsBefore, report);
    EXPECT_EXIT(std::raise(SIGBUS), endedAsBefore, report);
}
