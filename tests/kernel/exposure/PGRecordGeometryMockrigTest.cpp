// Every exposure-record kind, packed by the link from exposure-table columns and sent to the
// simulator's pattern generator over TCP, is drawn where the columns place it.
#include "exposure/PGNetwork.h"

#include "ExposureModel.h"
#include "FieldGeometry.h"
#include "PeerHost.h"
#include "SimulatedStage.h"

#include <gtest/gtest.h>

#include <QPolygonF>

#include <cmath>

using namespace Travine;

namespace {

// Sub field of 100 um in nanometres, as the simulator's default sub field.
constexpr int64_t kSub = 100000;
// One 16-bit DAC step of that sub field is 100 / 65535 um.
constexpr double kTol = 0.002;

struct RecordCase {
    const char* name;
    ExposureRecordShape shape;
    int kind;                 // mockrig::ExposureShapeKind
    QList<QPointF> points;    // field micrometres, in drawing order
    QRectF rect;              // outer rectangle, field micrometres (invalid: none)
    QRectF inner;             // inner rectangle of a circle arc
};

ExposureRecordShape Shape(uint32_t type, int64_t dose)
{
    ExposureRecordShape s;
    s.type = type;
    s.dose = dose;
    return s;
}

std::vector<RecordCase> Cases()
{
    std::vector<RecordCase> cases;
    {
        auto s = Shape(PG_SUB_DOT, 7);
        s.X = 12000, s.Y = 34000;
        cases.push_back({"dot", s, mockrig::Dot, {{12, 34}}, {}, {}});
    }
    {
        auto s = Shape(PG_SUB_LINE, 8);
        s.X1 = 1000, s.Y1 = 2000, s.X2 = 90000, s.Y2 = 45000;
        cases.push_back({"line", s, mockrig::Line, {{1, 2}, {90, 45}}, {}, {}});
    }
    {
        // The exposure table holds a rectangle as its start corner with width and height.
        auto s = Shape(PG_SUB_RECTANGLE, 9);
        s.X1 = 5000, s.Y1 = 10000, s.X2 = 15000, s.Y2 = 20000;
        cases.push_back({"rectangle", s, mockrig::Rectangle, {}, QRectF(5, 10, 15, 20), {}});
    }
    {
        // Bottom edge at Y1 from X1 to X, top edge at Y2 from X2 to Y.
        auto s = Shape(PG_SUB_X_TRAPEZOID, 10);
        s.X1 = 10000, s.Y1 = 20000, s.X = 60000, s.Y = 50000, s.X2 = 20000, s.Y2 = 70000;
        cases.push_back({"x trapezoid", s, mockrig::XTrapezoid, {{10, 20}, {60, 20}, {50, 70}, {20, 70}}, {}, {}});
    }
    {
        // Left edge at X1 from Y1 to X, right edge at X2 from Y2 to Y.
        auto s = Shape(PG_SUB_Y_TRAPEZOID, 11);
        s.X1 = 10000, s.Y1 = 20000, s.X = 80000, s.Y = 60000, s.X2 = 70000, s.Y2 = 30000;
        cases.push_back({"y trapezoid", s, mockrig::YTrapezoid, {{10, 20}, {10, 80}, {70, 60}, {70, 30}}, {}, {}});
    }
    {
        auto s = Shape(PG_SUB_ELLIPSE, 12);
        s.X = 50000, s.Y = 40000, s.outsideRadius = 25000;
        cases.push_back({"circle", s, mockrig::Ellipse, {}, QRectF(25, 15, 50, 50), {}});
    }
    {
        auto s = Shape(PG_SUB_CIRCLE_ARC, 13);
        s.X = 50000, s.Y = 50000, s.insideRadius = 10000, s.outsideRadius = 30000;
        cases.push_back({"ring", s, mockrig::CircleArc, {}, QRectF(20, 20, 60, 60), QRectF(40, 40, 20, 20)});
    }
    return cases;
}

void ExpectNear(QPointF got, QPointF want, const std::string& what)
{
    EXPECT_NEAR(got.x(), want.x(), kTol) << what;
    EXPECT_NEAR(got.y(), want.y(), kTol) << what;
}

void ExpectRect(const QRectF& got, const QRectF& want, const std::string& what)
{
    if (!want.isValid()) {
        EXPECT_FALSE(got.isValid()) << what;
        return;
    }
    ASSERT_TRUE(got.isValid()) << what;
    ExpectNear(got.topLeft(), want.topLeft(), what + " first corner");
    ExpectNear(got.bottomRight(), want.bottomRight(), what + " far corner");
}

TEST(PGRecordGeometry, SimulatorDrawsEveryKindWhereTheLinkPackedIt)
{
    mockrig::PeerHost host;
    mockrig::PeerHostOptions options;
    options.startGalil = false;
    options.speedFactor = 100;
    const mockrig::PeerPorts ports = host.startPeers(options);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();

    CPGNetwork link;
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
    ASSERT_TRUE(link.Handshake());
    ASSERT_TRUE(link.InitAllFuncs());

    const std::vector<RecordCase> cases = Cases();
    std::vector<std::vector<uint16_t>> records;
    for (const RecordCase& c : cases) {
        const auto words = PackExposureRecord(c.shape, kSub, kSub);
        records.emplace_back(words.begin(), words.end());
    }
    // A polygon line carries no geometry and is not drawn; the figures behind it still are.
    ExposureRecordShape polygonLine = Shape(PG_SUB_POLYGON_LINE, 1);
    polygonLine.X1 = 1000;
    const auto polygonWords = PackExposureRecord(polygonLine, kSub, kSub);
    records.insert(records.begin() + 2, std::vector<uint16_t>(polygonWords.begin(), polygonWords.end()));

    InFrameHeader block;
    block.Cmd = PG_CMD_EXPOSURE;
    block.SubCmd = PG_SUB_BLOCK_EXPOSURE;
    block.ParamArray[0] = uint32_t(records.size());
    ASSERT_TRUE(link.AsynSendData(block, records));
    ASSERT_TRUE(host.waitForShapes(int(cases.size()), 20000));

    QPointF origin;
    host.runOnPeerThread([&](mockrig::SimulatorPeers& peers) {
        origin = peers.exposureModel.geometry.subFieldOrigin(peers.stage.positionMm());
    });
    const QList<mockrig::ExposureShape> drawn = host.exposedShapes();
    ASSERT_EQ(drawn.size(), qsizetype(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const RecordCase& c = cases[i];
        const mockrig::ExposureShape& s = drawn[qsizetype(i)];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.dose, double(c.shape.dose));
        ASSERT_EQ(s.fieldPoints.size(), c.points.size());
        for (qsizetype k = 0; k < c.points.size(); ++k) {
            ExpectNear(s.fieldPoints[k], c.points[k], "field point " + std::to_string(k));
            ExpectNear(s.mosaicPoints[k], origin + c.points[k], "mosaic point " + std::to_string(k));
        }
        ExpectRect(s.fieldRect, c.rect, "field rectangle");
        ExpectRect(s.mosaicRect, c.rect.isValid() ? c.rect.translated(origin) : QRectF(), "mosaic rectangle");
        ExpectRect(s.innerFieldRect, c.inner, "inner rectangle");
    }
    link.CloseNetwork();
    host.stopPeers();
}

}  // namespace
