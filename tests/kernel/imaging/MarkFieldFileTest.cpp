// Mark-field files: a written file reads back to the same settings and points, the compact text
// form, typed keys, the file's list replacing the held marks, sections checked before any is
// applied, and the size limits.
#include "ImagingTestSupport.h"

#include "exposure/ExposureControl.h"
#include "exposure/SEMControl.h"
#include "imaging/MarkFieldFile.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "support/FullDisk.h"

#include <filesystem>
#include <fstream>

using namespace Travine;

namespace {

// Puts real exposure, SEM and mark-field objects on the environment's config, link and adjustment,
// with one CMarkFieldFile over them. A test sets state through these objects, writes or reads a
// file, then looks at the same objects again. The file object works through raw pointers, so they
// must stay alive as long as it is used.
class MarkFieldFiles : public imagingtest::ImagingEnv {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it creates the stage whose pointer the mark manager
        // takes below. For the same reason exposure is built before sem, and the file object last.
        ImagingEnv::SetUp();
        exposure = std::make_unique<CExposureControl>(&config, &link, &adjust);
        sem = std::make_unique<CSEMControl>(&config, &link, &adjust, exposure.get());
        // The tests index the combination list, entry 0 in particular, so it has to be loaded
        // here. A fatal failure in SetUp makes gtest skip the test body but still run TearDown,
        // where resetting an empty unique_ptr does no harm.
        ASSERT_TRUE(sem->ReloadSEMSetting());
        marks = std::make_shared<CMarkFieldMgrImpl>(&adjust, stage.get(), nullptr);
        ASSERT_TRUE(marks->Init());
        file = std::make_unique<CMarkFieldFile>(marks.get(), sem.get(), &adjust, exposure.get());
    }
    void TearDown() override
    {
        // The instance is static and outlives the fixture, so it is cleared before the next test
        // builds its own manager. Then the objects go in reverse order of building: the file
        // before what it points to, sem before the exposure control it was given.
        CMarkFieldMgr::SetInstance(nullptr);
        file.reset();
        sem.reset();
        exposure.reset();
        ImagingEnv::TearDown();
    }
    std::string Path(const char* name) { return (m_dir.path() / name).string(); }
    // Binary mode keeps the bytes as they are on disk, which the exact text comparison needs. A
    // file that cannot be opened gives an empty string rather than an error.
    std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    MarkFieldMap Points() { return marks->GetMarkFieldInfo().GetUIMarkInfoArray(); }
    // Makes a point whose real position equals its ideal one. The fields not set here keep the
    // defaults of MarkFieldItem, which the compact text test expects as zeros and empty strings.
    static MarkFieldItem Point(uint32_t id, uint32_t pointId, const char* attribute, double u, double v)
    {
        MarkFieldItem p;
        p.ID = id, p.PointID = pointId, p.Attribute = attribute;
        p.IdealU = p.RealU = u, p.IdealV = p.RealV = v;
        p.SizeU = p.SizeV = 10.0f, p.Resolution = 256;
        return p;
    }

    std::unique_ptr<CExposureControl> exposure;
    std::unique_ptr<CSEMControl> sem;
    std::shared_ptr<CMarkFieldMgrImpl> marks;
    std::unique_ptr<CMarkFieldFile> file;
};

// Sets unusual values in each section, writes the file, resets the objects to something else and
// reads the file back. Without the reset the comparisons would pass even if reading did nothing.
TEST_F(MarkFieldFiles, WrittenFileReadsBackTheSame)
{
    ASSERT_TRUE(sem->AddCombination(300000, 30000, 50));
    const SEMParam before = sem->GetSEMInfo();
    // Combinations are numbered from 0, so the last of n entries is n - 1. Choosing the last one
    // keeps it distinct from entry 0, which is made current before the file is read.
    ASSERT_TRUE(sem->SetCurrentCombination(int32_t(before.m_SEMItemArray.size()) - 1));
    const SEMItem combination = sem->GetSEMInfo().m_SEMItemArray.back();
    // The order is gain U and V, shift U and V, rotation U and V. U and V differ in each pair, so
    // swapped keys would show in the comparison below.
    ScanFieldModifyParam modify{1.25, 0.75, 0.5, -0.5, 0.001, -0.002};
    ScanFieldAdjustParam adjustValues = adjust.GetScanFieldAdjustInfo().GetAdjustParam();
    adjustValues.GainU = 1.1, adjustValues.GainV = 0.9, adjustValues.ShiftU = 3.0, adjustValues.ShiftV = -3.0;
    adjustValues.RotateU = 1e-5, adjustValues.RotateV = -2e-5;
    adjust.SetScanFieldAdjustInfo(modify, adjustValues);
    // Starts from the current values instead of an empty struct, so WriteFieldSize, which the file
    // does not carry, keeps its value in e. The negative AreaPixel shows that the sign survives.
    ExposureControlInfo e = exposure->GetExposureControlInfo().GetExposureControlInfo();
    e.MinStepSize = 0.0015, e.BeamCurrent = 100.0, e.AreaPixel = -7, e.AreaStepSize = 0.01, e.AreaDwellTime = 2.5;
    e.AreaDose = 300.0, e.AreaBeamSpeed = 0.004, e.LinePixel = 9, e.LineStepSize = 0.02, e.LineDwellTime = 1.5;
    e.LineDose = 1000.0, e.LineBeamSpeed = 0.013, e.DotDwellTime = 0.3, e.DotDose = 0.1;
    exposure->SetExposureControlInfo(e);
    // The map key must equal the point's ID. Both points have PointID 0 because drive points and
    // marks are numbered separately.
    MarkFieldMap points{{0, Point(0, 0, "DRV", -40.0, 40.0)}, {1, Point(1, 0, "MS*", -40.5, 40.25)}};
    // The quotation mark, the backslash and the tab need JSON escapes, and the last word is text
    // outside ASCII. A writer that copied the string unescaped would produce a file that does not
    // parse.
    points[1].Comment = "quote \" slash \\ tab \t 标记";
    points[1].Options = "o", points[1].FilePath = "/tmp/a.bmp", points[1].MarkType = 3, points[1].LayerID = 4;
    // This ShowType needs more than 32 bits, so it comes back equal only if writer and reader both
    // handle it as a 64-bit integer.
    points[1].Area = 12.5, points[1].DoseFactor = 1.2, points[1].ShowType = MARK_FIELD_SHOW_TYPE;
    marks->LoadMarkField(CMarkFieldInfo::MODE_AUTO_SINGLE, points);

    const std::string path = Path("field.mfd");
    ASSERT_TRUE(file->WriteMarkFieldFile(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Everything changes, then the file brings it back.
    ASSERT_TRUE(sem->SetCurrentCombination(0));
    adjust.SetScanFieldAdjustInfo(ScanFieldModifyParam{}, ScanFieldAdjustParam{});
    exposure->SetExposureControlInfo(ExposureControlInfo{});
    marks->ClearMarkField();
    // The mode is changed as well as the points, so the MODE_AUTO_SINGLE expected after reading
    // can only have come from the file.
    marks->GetMarkFieldInfo().SetMarkMode(CMarkFieldInfo::MODE_MANUAL);

    ASSERT_TRUE(file->ReadMarkFieldFile(path));
    const SEMParam after = sem->GetSEMInfo();
    // Must hold before the next line: a negative cursor cast to size_t would become a huge index.
    ASSERT_GE(after.m_iCursorNumber, 0);
    EXPECT_EQ(after.m_SEMItemArray[size_t(after.m_iCursorNumber)], combination);
    const ScanFieldModifyParam m = adjust.GetScanFieldAdjustInfo().GetModifyParam();
    const ScanFieldAdjustParam a = adjust.GetScanFieldAdjustInfo().GetAdjustParam();
    // Compares doubles with exact equality on purpose. The decimal text has to carry enough digits
    // for values such as 1e-5 and -0.002 to read back as the same bits.
    EXPECT_EQ(std::vector<double>({m.ModifyGainU, m.ModifyGainV, m.ModifyShiftU, m.ModifyShiftV, m.ModifyRotateU,
                                   m.ModifyRotateV, a.GainU, a.GainV, a.ShiftU, a.ShiftV, a.RotateU, a.RotateV}),
              std::vector<double>({1.25, 0.75, 0.5, -0.5, 0.001, -0.002, 1.1, 0.9, 3.0, -3.0, 1e-5, -2e-5}));
    ExposureControlInfo read = exposure->GetExposureControlInfo().GetExposureControlInfo();
    read.WriteFieldSize = e.WriteFieldSize;  // not in the file
    EXPECT_EQ(read, e);
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkMode(), CMarkFieldInfo::MODE_AUTO_SINGLE);
    const MarkFieldMap back = Points();
    // Fatal, because at(id) in the loop throws when a point is absent.
    ASSERT_EQ(back.size(), 2u);
    for (const auto& [id, p] : points) {
        const MarkFieldItem& q = back.at(id);
        EXPECT_EQ(std::tie(q.ID, q.PointID, q.IdealU, q.IdealV, q.RealU, q.RealV, q.SizeU, q.SizeV, q.Resolution),
                  std::tie(p.ID, p.PointID, p.IdealU, p.IdealV, p.RealU, p.RealV, p.SizeU, p.SizeV, p.Resolution));
        EXPECT_EQ(std::tie(q.Attribute, q.Comment, q.Options, q.MarkType, q.FilePath, q.LayerID, q.Area, q.DoseFactor,
                           q.ShowType),
                  std::tie(p.Attribute, p.Comment, p.Options, p.MarkType, p.FilePath, p.LayerID, p.Area, p.DoseFactor,
                           p.ShowType));
    }
}

// Pins the exact bytes of a small file, then makes writing fail twice, once through a value and
// once through the path.
TEST_F(MarkFieldFiles, CompactTextAndWriteFailures)
{
    ASSERT_TRUE(sem->SetCurrentCombination(0));
    const SEMItem c = sem->GetSEMInfo().m_SEMItemArray[0];
    adjust.SetScanFieldAdjustInfo(ScanFieldModifyParam{}, ScanFieldAdjustParam{});
    exposure->SetExposureControlInfo(ExposureControlInfo{});
    MarkFieldItem p = Point(0, 0, "MN", 100.0, -2.5);
    p.SizeU = 0.5f;
    marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, p}});
    const std::string path = Path("small.mfd");
    ASSERT_TRUE(file->WriteMarkFieldFile(path));
    // Doubles keep a fraction even when whole (100.0), while integer keys such as AreaPixel are a
    // bare 0. The reader depends on this: it ignores an integer given for a double key, so a
    // writer that shortened 100.0 to 100 would lose the value on reading.
    const std::string expected =
        "{\"SEMInfo\":{\"WriteFieldSize\":" + std::to_string(c.WriteFieldSize) +
        ",\"MainWriteFieldSize\":" + std::to_string(c.MainWriteFieldSize) +
        ",\"SubWriteFieldSize\":" + std::to_string(c.SubWriteFieldSize) +
        ",\"Magnification\":" + std::to_string(c.Magnification) +
        "},\"ScanFieldAdjustInfo\":{\"ModifyGainU\":1.0,\"ModifyGainV\":1.0,\"ModifyShiftU\":0.0,\"ModifyShiftV\":0.0,"
        "\"ModifyRotateU\":0.0,\"ModifyRotateV\":0.0,\"GainU\":1.0,\"GainV\":1.0,\"ShiftU\":0.0,\"ShiftV\":0.0,"
        "\"RotateU\":0.0,\"RotateV\":0.0},\"ExposureControlInfo\":{\"MinStepSize\":0.0,\"BeamCurrent\":0.0,"
        "\"AreaPixel\":0,\"AreaStepSize\":0.0,\"AreaDwellTime\":0.0,\"AreaDose\":0.0,\"AreaBeamSpeed\":0.0,"
        "\"LinePixel\":0,\"LineStepSize\":0.0,\"LineDwellTime\":0.0,\"LineDose\":0.0,\"LineBeamSpeed\":0.0,"
        "\"DotDwellTime\":0.0,\"DotDose\":0.0},\"MarkFieldInfo\":{\"MarkMode\":1,\"MarkFieldList\":[{\"ID\":0,"
        "\"PointID\":0,\"IdealU\":100.0,\"IdealV\":-2.5,\"RealU\":100.0,\"RealV\":-2.5,\"SizeU\":0.5,\"SizeV\":10.0,"
        "\"Resolution\":256,\"Attribute\":\"MN\",\"Comment\":\"\",\"Options\":\"\",\"MarkType\":0,\"FilePath\":\"\","
        "\"LayerID\":0,\"Area\":0.0,\"DoseFactor\":0.0,\"ShowType\":0}]}}";
    EXPECT_EQ(Read(path), expected);

    // A number that is not finite: nothing written, the key named.
    std::filesystem::remove(path);
    // JSON has no notation for NaN. IdealV stays finite, so the key named in the log must be
    // RealV. The earlier file was removed first, so a file found now would have been created by
    // the failing write.
    p.RealV = std::numeric_limits<double>::quiet_NaN();
    marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, p}});
    EXPECT_FALSE(file->WriteMarkFieldFile(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(LogHas("CMarkFieldFile::WriteMarkFieldFile Value Not Finite! Key:RealV"));
    EXPECT_TRUE(LogHas("CMarkFieldFile::WriteMarkFieldFile WriteMarkFieldInfo Failed! FilePath:" + path));

    // A folder that does not exist.
    p.RealV = 0.0;
    // Loads the finite value again, so that the next failure can come only from the path.
    marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, p}});
    EXPECT_FALSE(file->WriteMarkFieldFile(Path("missing/x.mfd")));
    EXPECT_TRUE(LogHas("CMarkFieldFile::WriteMarkFieldFile Open File Failed! FilePath:" + Path("missing/x.mfd") +
                       ", Reason:cannot create"));
}

// The old file holds one mark and the new one 40, so the count after reading tells which version
// is on the disk. A failed save must leave the old file readable.
TEST_F(MarkFieldFiles, AFullDiskKeepsTheOldFile)
{
    const std::string path = Path("field.mfd");
    marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, Point(0, 0, "MN", 1.0, 2.0)}});
    ASSERT_TRUE(file->WriteMarkFieldFile(path));
    MarkFieldMap more;
    for (uint32_t i = 0; i < 40; ++i)
        more[i] = Point(i, i, "MS*", -40.0 + i, 40.0);
    // The lambdas capture locals by reference, so path, more and the fixture objects must outlive
    // the ExpectSafeOnFullDisk call at the end.
    travine::test::FullDiskCase c;
    c.name = "mark-field file";
    c.files = {path};
    c.save = [&] {  // reading a file back replaces the held marks, so the save sets its own
        marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, more);
        return file->WriteMarkFieldFile(path);
    };
    c.expectOld = [&] {
        ASSERT_TRUE(file->ReadMarkFieldFile(path));
        EXPECT_EQ(Points().size(), 1u);
    };
    c.expectNew = [&] {
        ASSERT_TRUE(file->ReadMarkFieldFile(path));
        EXPECT_EQ(Points().size(), 40u);
    };
    travine::test::ExpectSafeOnFullDisk(c);
}

// A file around the given sections (each a JSON object text, or empty for none).
std::string FileText(const std::string& semInfo, const std::string& markFieldInfo, bool adjustAndExposure = true)
{
    std::string text = "{";
    if (!semInfo.empty())
        text += "\"SEMInfo\":" + semInfo + ",";
    // The types are mixed deliberately: GainV is the integer 3 although the key holds a double,
    // and LinePixel is 1.0 although the writer gives it as an integer.
    if (adjustAndExposure)
        text += "\"ScanFieldAdjustInfo\":{\"GainU\":2.0,\"GainV\":3},\"ExposureControlInfo\":{\"AreaPixel\":5,"
                "\"BeamCurrent\":7.5,\"LinePixel\":1.0},";
    // This section closes the object without a trailing comma. The optional sections before it
    // each bring their own, so leaving one out still gives valid JSON.
    text += "\"MarkFieldInfo\":" + markFieldInfo + "}";
    return text;
}

TEST_F(MarkFieldFiles, ReadingChecksEverySectionFirst)
{
    // The bare 7 is not an object and is skipped, leaving two points. MarkType 65539 is 65536 + 3
    // and is cut to its low 16 bits, giving 3. ShowType -3 must keep its sign.
    const std::string list =
        "{\"MarkMode\":1,\"MarkFieldList\":[{\"ID\":0,\"PointID\":0,\"Attribute\":\"MN\",\"IdealU\":100,"
        "\"IdealV\":-5.0,\"SizeU\":10.0,\"SizeV\":10.0,\"Resolution\":256},7,{\"ID\":1,\"PointID\":1,"
        "\"Attribute\":\"MN\",\"IdealU\":1.5,\"MarkType\":65539,\"ShowType\":-3}]}";
    // Gives WriteFieldSize without the main and sub sizes. The reader then uses 200 for both, as
    // the tuple below expects.
    m_dir.writeFile("a.mfd", FileText("{\"WriteFieldSize\":200,\"Magnification\":1000}", list));
    // Resets the gains to 1.0, so a GainV of 1.0 after reading shows that the 3 was passed over.
    adjust.SetScanFieldAdjustInfo(ScanFieldModifyParam{}, ScanFieldAdjustParam{});
    ASSERT_TRUE(file->ReadMarkFieldFile(Path("a.mfd")));
    const SEMParam s = sem->GetSEMInfo();
    const SEMItem current = s.m_SEMItemArray[size_t(s.m_iCursorNumber)];
    EXPECT_EQ(std::make_tuple(current.MainWriteFieldSize, current.SubWriteFieldSize, current.Magnification),
              std::make_tuple(200, 200, 1000));
    const ScanFieldAdjustParam a = adjust.GetScanFieldAdjustInfo().GetAdjustParam();
    EXPECT_EQ(std::make_pair(a.GainU, a.GainV), std::make_pair(2.0, 1.0));  // 3 is an integer: not taken
    const ExposureControlInfo e = exposure->GetExposureControlInfo().GetExposureControlInfo();
    EXPECT_EQ(std::make_tuple(e.AreaPixel, e.BeamCurrent), std::make_tuple(5, 7.5));
    MarkFieldMap points = Points();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].IdealU, 0.0);  // written 100, not 100.0
    EXPECT_EQ(points[0].IdealV, -5.0);
    EXPECT_EQ(points[1].MarkType, 3);
    EXPECT_EQ(points[1].ShowType, -3);
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkInfoArray().size(), 2u);

    // The file's list is the whole mark field: marks held before are dropped, every mark of
    // the file is taken whatever numbers were held, and reading it again changes nothing.
    m_dir.writeFile("empty.mfd", FileText("{\"WriteFieldSize\":200,\"Magnification\":1000}",
                                          "{\"MarkMode\":1,\"MarkFieldList\":[]}"));
    ASSERT_TRUE(file->ReadMarkFieldFile(Path("empty.mfd")));
    EXPECT_TRUE(Points().empty());
    EXPECT_TRUE(marks->GetMarkFieldInfo().GetMarkInfoArray().empty());
    // Mark number 5 does not occur in the file read next, and its MS* state would make
    // GetMarkFieldList hand it out if it outlived the reading.
    marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, Point(0, 0, "MS*", 0, 0)}, {1, Point(1, 1, "MN", 0, 0)},
                                                       {2, Point(2, 5, "MS*", 0, 0)}});
    m_dir.writeFile("other.mfd",
                    FileText("{\"WriteFieldSize\":200,\"Magnification\":1000}",
                             "{\"MarkMode\":1,\"MarkFieldList\":[{\"ID\":0,\"PointID\":0,\"Attribute\":\"MS\","
                             "\"RealU\":4.5},{\"ID\":1,\"PointID\":9,\"Attribute\":\"MS\",\"RealU\":5.5},"
                             "{\"ID\":2,\"PointID\":1,\"Attribute\":\"MS\",\"RealU\":6.5},{\"ID\":3,"
                             "\"PointID\":2,\"Attribute\":\"DRV\"}]}"));
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(file->ReadMarkFieldFile(Path("other.mfd"))) << pass;
        const MarkFieldMap held = marks->GetMarkFieldInfo().GetMarkInfoArray();
        // The file has four points but three marks, since the DRV entry is in the point list only.
        // The mark list is keyed by PointID: list numbers 0, 1 and 2 become marks 0, 9 and 1.
        ASSERT_EQ(held.size(), 3u) << pass;
        EXPECT_EQ(std::make_tuple(held.at(0).RealU, held.at(9).RealU, held.at(1).RealU),
                  std::make_tuple(4.5, 5.5, 6.5))
            << pass;
        EXPECT_EQ(held.at(9).PointID, 1u) << pass;  // the list number it came from
        EXPECT_EQ(Points().size(), 4u) << pass;
    }
    EXPECT_FALSE(LogHas("Not Find Mark"));
    // The measured mark 5 of the field held before is gone with it.
    EXPECT_TRUE(marks->GetMarkFieldList().empty());

    // Files that fail change nothing, whichever section fails.
    const ScanFieldAdjustParam adjustBefore = adjust.GetScanFieldAdjustInfo().GetAdjustParam();
    const ExposureControlInfo exposureBefore = exposure->GetExposureControlInfo().GetExposureControlInfo();
    const SEMParam semBefore = sem->GetSEMInfo();
    const MarkFieldMap pointsBefore = Points();
    // The loop runs from 0 to 100000 inclusive and so writes 100001 empty objects, the count the
    // message must name.
    std::string tooLong = "{\"MarkMode\":1,\"MarkFieldList\":[";
    for (int i = 0; i <= 100000; ++i)
        tooLong += i ? ",{}" : "{}";
    tooLong += "]}";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // A valid SEM section unlike the current 200/200/1000 combination. If it were applied before a
    // later section failed, the cursor or the length of the combination list would change.
    const std::string goodSem = "{\"MainWriteFieldSize\":500,\"SubWriteFieldSize\":50,\"Magnification\":77}";
    // The faults move through the file: the JSON itself, then the SEM, adjustment and mark
    // sections. The later a case fails, the more valid sections precede it that must not have been
    // applied.
    const Case cases[] = {
        {"parse", "{\"SEMInfo\":", "CMarkFieldFile::ReadMarkFieldFile JSON Parse Failed!"},
        {"no SEM", FileText("", list), "CMarkFieldFile::ReadSEMInfo Not Find 'SEMInfo'!"},
        {"magnification 0", FileText("{\"WriteFieldSize\":200,\"Magnification\":0}", list),
         "CMarkFieldFile::ReadSEMInfo SEMInfo Is 0!"},
        {"no adjust", FileText(goodSem, list, false),
         "CMarkFieldFile::ReadScanFieldAdjustInfo Not Find 'ScanFieldAdjustInfo'!"},
        {"no MarkMode", FileText(goodSem, "{\"MarkFieldList\":[]}"), "CMarkFieldFile::ReadMarkFieldInfo Failed!"},
        {"list too long", FileText(goodSem, tooLong), "MarkFieldList Too Long! Count:100001"},
    };
    // The log is not cleared between cases, so each case needs a message of its own. A shared one
    // would be found from an earlier case.
    for (const Case& c : cases) {
        m_dir.writeFile("bad.mfd", c.text);
        EXPECT_FALSE(file->ReadMarkFieldFile(Path("bad.mfd"))) << c.name;
        EXPECT_TRUE(LogHas(c.message)) << c.name;
        EXPECT_EQ(sem->GetSEMInfo().m_iCursorNumber, semBefore.m_iCursorNumber) << c.name;
        EXPECT_EQ(sem->GetSEMInfo().m_SEMItemArray.size(), semBefore.m_SEMItemArray.size()) << c.name;
        EXPECT_EQ(adjust.GetScanFieldAdjustInfo().GetAdjustParam().GainU, adjustBefore.GainU) << c.name;
        EXPECT_EQ(exposure->GetExposureControlInfo().GetExposureControlInfo(), exposureBefore) << c.name;
        EXPECT_EQ(Points().size(), pointsBefore.size()) << c.name;
    }
    EXPECT_TRUE(LogHas("CMarkFieldFile::ReadMarkFieldFile ReadScanFieldAdjustInfo Failed! FilePath:"));

    // Above 64 MiB: refused before it is read.
    {
        std::ofstream big(Path("big.mfd"), std::ios::binary);
        // Seeking to the limit and writing one byte gives a file of MAX_FILE_BYTES + 1, one byte
        // too many, without writing the data before it. The end of the block closes the stream, so
        // the size is final before the read.
        big.seekp(std::streamoff(CMarkFieldFile::MAX_FILE_BYTES));
        big.put(' ');
    }
    EXPECT_FALSE(file->ReadMarkFieldFile(Path("big.mfd")));
    EXPECT_TRUE(LogHas("CMarkFieldFile::ReadMarkFieldFile File Too Large!"));
    EXPECT_FALSE(file->ReadMarkFieldFile(Path("none.mfd")));
    EXPECT_TRUE(LogHas("CMarkFieldFile::ReadMarkFieldFile Open File Failed! FilePath:"));
}

}  // namespace
