// Library log, settings, program paths, point-list helpers, option record and shape classes.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <vector>
#include <thread>
#include <set>

#include "GeomSegCommon.h"
#include "ZRGeomSegConvertOptions.h"
#include "ZRShapes.h"
#include "support/TestSupport.h"

namespace {

// Holds the process-wide cut step as it was when the guard was made and puts it back when the
// scope ends, also when a fatal assertion leaves the test early, so a test may set any step
// without changing the outline counts of later tests.
struct CutStepGuard {
    uint64_t saved = ZRGeomSegSettings::GetCutStep();
    ~CutStepGuard() { ZRGeomSegSettings::SetCutStep(saved); }
};

// Levels are plain numbers: 0 is written as DEBUG, a number without a word, such as 7, still goes
// out as UNKNOWN, and -1 is dropped because it lies below the threshold of 0.
TEST(GeomSegLogger, WritesLevelWordsAndDropsBelowThreshold) {
    // The start-up opening has set the threshold to 0: every level from DEBUG up is written.
    EXPECT_EQ(GeomSegLogger::Instance().Threshold(), 0);
    testing::internal::CaptureStdout();
    GeomSegLogger::Instance().Write(0, "debug-line");
    GeomSegLogger::Instance().Write(7, "odd-level");
    GeomSegLogger::Instance().Write(-1, "negative-level");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[DEBUG] debug-line"), std::string::npos);
    EXPECT_NE(out.find("[UNKNOWN] odd-level"), std::string::npos);
    EXPECT_EQ(out.find("negative-level"), std::string::npos);
}

// The counter inside the text builder shows whether the message argument was evaluated at all.
// ZRLOG has to test the level before it touches its argument; an ordinary function call would
// build both texts and count 2.
TEST(GeomSegLogger, ALineBelowTheThresholdIsNotEvenBuilt) {
    int built = 0;
    auto text = [&built](const char* what) {
        ++built;
        return std::string(what);
    };
    GeomSegLogger::Instance().Open("", 2);
    testing::internal::CaptureStdout();
    ZRLOG(1, text("info-below"));
    ZRLOG(2, text("warn-at"));
    std::string out = testing::internal::GetCapturedStdout();
    // The logger is one shared instance, so the threshold goes back to 0 here, before the checks.
    // Left at 2, it would swallow the level 1 lines that later tests look for.
    GeomSegLogger::Instance().Open("", 0);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(out.find("info-below"), std::string::npos);
    EXPECT_NE(out.find("[WARN] [GeomSegCommonTest.cpp:"), std::string::npos);
}

// The probe is read back from the file while the logger still has it open, so each line must have
// reached the file by the time ZRLOG returns.
TEST(GeomSegLogger, StartupLogFileLivesBesideTheProgramAndAppends) {
    std::string path = MakeProgramPath("log", "ZRGeomSeg.log");
    testing::internal::CaptureStdout();
    ZRLOG(3, "startup-file-probe");
    testing::internal::GetCapturedStdout();
    std::string text = travine::test::ReadFile(path);
    EXPECT_NE(text.find("[ERROR] [GeomSegCommonTest.cpp:"), std::string::npos);
    EXPECT_NE(text.find("startup-file-probe"), std::string::npos);
    // A second opening keeps the open file; only the threshold changes.
    GeomSegLogger::Instance().Open("/nonexistent-dir/other.log", 0);
    testing::internal::CaptureStdout();
    ZRLOG(1, "after-second-open");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(travine::test::ReadFile(path).find("after-second-open"), std::string::npos);
}

// Lines written from many threads at once reach the file and standard output each whole, once.
TEST(GeomSegLogger, LinesOfThreadsWritingAtOnceStayWhole) {
    const std::string path = MakeProgramPath("log", "ZRGeomSeg.log");
    // The log file is appended to and keeps lines of earlier runs. The process id in the tag keeps
    // those out of the count.
    const std::string tag = "whole-line-" + std::to_string(::getpid()) + "-";
    const std::string tail(300, 'x');  // longer lines mix more readily
    constexpr int kThreads = 8, kLines = 200;
    testing::internal::CaptureStdout();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) ZRLOG(1, tag + std::to_string(t) + "-" + std::to_string(i) + "-" + tail + "|");
            });
        for (std::thread& t : threads) t.join();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    for (const std::string& text : {travine::test::ReadFile(path), out}) {
        std::set<std::string> seen;
        size_t lines = 0;
        // The search goes on one character after the last hit, not after the line, so a tag that
        // landed inside another thread's line is found and counted too.
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
            const size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = text.substr(at, end - at);
            // Nothing of another line inside, and the end of its own right before the line break.
            EXPECT_EQ(line.find(tag, 1), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - tail.size() - 1), tail + "|") << line;
            // Cuts the last 302 characters (dash, 300 x, bar) and keeps the tag, thread and line
            // number, for example a key ending in "3-17", which is different for each line
            // written.
            seen.insert(line.substr(0, line.size() - tail.size() - 2));
            ++lines;
        }
        // 8 threads times 200 lines make 1600. The line count shows that none was lost or doubled,
        // and the equal number of distinct keys that none was replaced by a copy of another.
        EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    }
}

TEST(ProgramPaths, PlaceFilesUnderTheProgramFolder) {
    travine::test::TempDir dir;
    SetProgramDirectoryForTesting(dir.path().string());
    std::string path = MakeProgramPath("db", "layer1.db");
    // An empty folder ends the override. It must come before the last two checks, which expect the
    // program's real folder again.
    SetProgramDirectoryForTesting("");
    EXPECT_EQ(path, dir.path().string() + "/db/layer1.db");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "db"));
    EXPECT_FALSE(ProgramDirectory().empty());
    EXPECT_TRUE(std::filesystem::exists(ProgramDirectory()));
}

// With a step of 1000 the count falls from 6 to 4 once the radius passes the step, then grows far
// more slowly than the radius: from 10000 to 1000000, a hundredfold, it goes from 8 to 72,
// ninefold.
TEST(OutlinePointCount, FollowsTheCutStep) {
    CutStepGuard guard;
    ZRGeomSegSettings::SetCutStep(1000);
    const std::pair<double, int> cases[] = {{500, 6},     {1000, 6},    {1001, 4},     {2000, 4},
                                            {10000, 8},   {100000, 24}, {1000000, 72}};
    for (auto [radius, expected] : cases) EXPECT_EQ(OutlinePointCount(radius), expected) << radius;
    // A step of zero must still give a usable outline, here the 4 points that are also the
    // smallest count above.
    ZRGeomSegSettings::SetCutStep(0);
    EXPECT_EQ(OutlinePointCount(5000), 4);
}

TEST(PointLists, ClosePathOnlyClosesOpenListsOfThreeOrMore) {
    ZRPath64 two{{0, 0}, {1, 1}};
    ClosePath(two);
    EXPECT_EQ(two.size(), 2u);
    ZRPath64 closed{{0, 0}, {1, 0}, {0, 0}};
    ClosePath(closed);
    EXPECT_EQ(closed.size(), 3u);
    ZRPath64 triangle{{0, 0}, {1, 0}, {0, 1}};
    // Three open points come back as four: the returned path carries the closing point.
    EXPECT_EQ(PathFromBuffer(triangle).size(), 4u);
    ClosePath(triangle);
    EXPECT_EQ(triangle.back(), triangle.front());
    EXPECT_EQ(PathsFromPaths(triangle).size(), 1u);
}

TEST(ConvertOptions, DefaultsAliasesAndWholeCopy) {
    ZRGeomSegConvertOptions o;
    EXPECT_EQ(o.mainFieldSizeX, 100000000);
    EXPECT_EQ(o.mainFieldSizeY, 100000000);
    EXPECT_EQ(o.subFieldSizeX, 1000000);
    EXPECT_EQ(o.subFieldSizeY, 1000000);
    EXPECT_EQ(o.mainFieldDac, 0xFFFFF);
    EXPECT_EQ(o.subFieldDac, 0xFFFF);
    EXPECT_EQ(o.sfStepPerNano, 1.0f);
    EXPECT_EQ(o.mainFieldColumns, 1);
    EXPECT_EQ(o.mainFieldRows, 1);
    // The defaults fit together: 100 sub fields of 1000000 fill the main field of 100000000
    // exactly.
    EXPECT_EQ(o.subFieldColumns, 100);
    EXPECT_EQ(o.subFieldRows, 100);
    EXPECT_FALSE(o.isReverseTone);
    EXPECT_EQ(o.mainFieldOriginX, 0);
    EXPECT_EQ(o.trapezoidBeamSize, 0.0);

    // The segmentation tool's names reach the same fields.
    o.fieldOriginX = 123;
    o.mainFieldWidth = 777;
    o.reverseTone = true;
    o.subFieldCountY = 7;
    EXPECT_EQ(o.mainFieldOriginX, 123);
    EXPECT_EQ(o.mainFieldSizeX, 777);
    EXPECT_TRUE(o.isReverseTone);
    EXPECT_EQ(o.subFieldRows, 7);

    o.isShotModulation = true;
    o.mainFieldColumns = -3;
    o.auxFloat = 2.5f;
    // Made first and assigned afterwards, so that the assignment operator is tested and not the
    // copy constructor. The fields checked were set through both sets of names.
    ZRGeomSegConvertOptions copy;
    copy = o;
    EXPECT_EQ(copy.mainFieldOriginX, 123);
    EXPECT_TRUE(copy.isReverseTone);
    EXPECT_TRUE(copy.isShotModulation);
    EXPECT_EQ(copy.mainFieldColumns, -3);
    EXPECT_EQ(copy.subFieldRows, 7);
    EXPECT_EQ(copy.auxFloat, 2.5f);
}

// The numbers have gaps: 1, 9, 10 and 11 lie between real steps yet name no step, and neither does
// a number outside 0 to 17.
TEST(ConvertOptions, StepNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "ConvertStep::Start"},          {1, "ConvertStep::Illegal"},
        {2, "ConvertStep::CreateTableInterSections"},
        {9, "ConvertStep::Illegal"},        {10, "ConvertStep::Illegal"},
        {11, "ConvertStep::Illegal"},       {13, "ConvertStep::TrapezoidalCutting"},
        {16, "ConvertStep::UpdateSubFiledNum"}, {17, "ConvertStep::Completed"},
        {18, "ConvertStep::Illegal"},       {-1, "ConvertStep::Illegal"}};
    for (auto [step, name] : cases) EXPECT_STREQ(ConvertStepName(step), name) << step;
    EXPECT_EQ(static_cast<int>(ConvertStep::TrapezoidalCutting), 13);
}

TEST(Shapes, TypesAccessorsAndEndMarker) {
    ZRPath64 tri{{0, 0}, {10, 0}, {0, 10}};
    ZRPoint point({1, 2}, 1.0);
    ZRPolygonLine line(tri, 1.0);
    ZRPolygon polygon(tri, 1.0);
    ZRCircle circle({0, 0}, 2.9, 1.0);
    ZREllipse ellipse({0, 0}, 3, 4, 0.5, 1.0);
    ZRRing ring({0, 0}, 3, 4, 1.0);
    ZRRingArc arc({0, 0}, 3, 4, 0.1, 1.0, 1.0);
    ZRSector sector({0, 0}, 7.8, 0.2, 1.2, 1.0);
    // The order matters: each shape stands at the index equal to its type number, with the end
    // marker last as type 8.
    const ZRShapeInterface* shapes[] = {&point, &line, &polygon, &circle, &ellipse, &ring, &arc, &sector,
                                        ZRInvalid::Instance()};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(shapes[i]->GetType(), i);

    // Radii are cut to whole numbers, not rounded: 2.9 gives 2, and the sector's 7.8 gives 7.
    EXPECT_EQ(circle.GetRadius(), 2u);
    EXPECT_EQ(circle.GetRadius1(), 2u);
    EXPECT_EQ(sector.GetRadius1(), 7u);
    EXPECT_DOUBLE_EQ(sector.GetAngle1(), 0.2);

    ZRPath64 pts{{9, 9}, {8, 8}};
    // The list holds two other points beforehand; GetPoints must replace them, not append.
    point.GetPoints(pts);
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0], ZRPoint64(1, 2));
    ZRPath64 polyPts;
    polygon.GetPoints(polyPts);
    EXPECT_EQ(polyPts, tri);  // no closing point added
    EXPECT_FALSE(polygon.IsClosed());

    polygon.SetExtra("{\"a\":1}");
    // Passes the shape its own extra text, which must survive being assigned to itself.
    polygon.SetExtra(polygon.extra);
    EXPECT_EQ(polygon.GetExtra(), "{\"a\":1}");
    EXPECT_EQ(polygon.GetLayer(), 255);

    const ZRShapeInterface* end = ZRInvalid::Instance();
    // Each call gives the same object, so the end marker can be recognised by its address.
    EXPECT_EQ(end, ZRInvalid::Instance());
    EXPECT_EQ(end->GetId(), 0);
    EXPECT_EQ(end->GetDose(), 0.0);
    EXPECT_TRUE(end->GetExtra().empty());
}

}  // namespace
