// What a GDSII import writes into a layer database, table by table (tests/support/
// DatabaseDigest.h), against the content a known good build wrote for the same file: boxes,
// triangles and quadrilaterals on two layers, closed as GDSII closes them. One worker, so that
// the rows come in the file's order. The fixture (fixtures/import_digest.txt) is written anew by
// running the test with TRAVINE_WRITE_FIXTURES=1.
#include <filesystem>

#include "GdsFiles.h"
#include "SegToolFixture.h"
#include "support/DatabaseDigest.h"
#include "support/TextFixture.h"

namespace fs = std::filesystem;

namespace {

class ImportContentTest : public SegToolFixture {};

TEST_F(ImportContentTest, AFlatFileGivesTheKnownTables) {
    Travine::GdsStructure top;
    top.Name = "TOP";
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&](int32_t lo, int32_t hi) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return lo + static_cast<int32_t>(state % static_cast<uint64_t>(hi - lo + 1));
    };
    for (int k = 0; k < 400; ++k) {
        const int32_t x = next(0, 2000000), y = next(0, 2000000), w = next(200, 8000), h = next(200, 8000);
        const int layer = k % 5 == 0 ? 2 : 1;
        switch (k % 3) {
        case 0: top.Boundaries.push_back(gdsfiles::Square(layer, x, y, w)); break;
        case 1: top.Boundaries.push_back(gdsfiles::Boundary(layer, 0, {x, x + w, x + w / 3}, {y, y, y + h})); break;
        default: top.Boundaries.push_back(gdsfiles::Boundary(layer, 0, {x, x + w, x + w + h, x}, {y, y, y + h, y + h})); break;
        }
    }
    const fs::path gds = m_dir.path() / "flat.gds";
    ASSERT_TRUE(gdsfiles::Write(gds.string(), {top}));
    const ImportResult result = DBIndexManager::Instance().ImportGds(gds, nullptr, 1);
    ASSERT_TRUE(result.readError.empty()) << result.readError;
    EXPECT_EQ(result.shapesWritten, 400u);
    const std::string digest = travine::test::DatabaseDigest(DbFile("flatTOP"));

    travine::test::ExpectTextFixture(digest, fs::path(SEGTOOL_FIXTURES) / "import_digest.txt");
}

}  // namespace
