/*
 * Checks how moving, rotating, scaling, mirroring and matrix transforms change entity records. The
 * earlier tests apply an operation through CEntityMath or a kind's own class and compare fields
 * with values worked out by hand, or compare a matrix reflection with Mirror. The last test needs
 * no expected fields: it maps a record's outline point by point, transforms a clone of the record,
 * and asks that both outlines be one shape within a tolerance. The helpers in the unnamed
 * namespace serve that test, with Outline supplying the points and Sagitta the allowed error.
 */
#include "GeometryOracle.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"

#include <gtest/gtest.h>

#include <cmath>

#include <numbers>

using namespace Travine;
using namespace travine::test;

namespace {
constexpr double kPi = std::numbers::pi;
const STRUCT_POINT2D kOrigin(0, 0);

// With 2000 samples a turn the chords leave the true circle by about r * 1.2e-6. Even a radius of
// 6250 is off by less than 0.01, far inside the 5.0 that Sagitta grants.
std::vector<STRUCT_POINT2D> CircleOutline(const STRUCT_POINT2D& c, double r)
{
    return Sample([&](double t) { return STRUCT_POINT2D(c.X + r * std::cos(t), c.Y + r * std::sin(t)); }, 0, 2 * kPi,
                  2000);
}

std::vector<STRUCT_POINT2D> TorusArcOutline(const STRUCT_TORUS_ARC& arc)
{
    // GetSweepAngle takes a STRUCT_ARC, so the ring sector is rewritten as one. The sweep is added
    // to StartAngle below because EndAngle can be the smaller number: 5.5 to 0.5 runs across zero
    // and covers about 1.28.
    STRUCT_ARC sweep(arc.CenterPoint, arc.OutsideRadius, arc.StartAngle, arc.EndAngle);
    const double s = CArcMath::GetSweepAngle(sweep);
    auto at = [&](double r) {
        // The radius is captured by value because it is a parameter of the outer lambda and is
        // gone once that returns. The arc outlives both lambdas, so a reference is enough for it.
        return [&, r](double t) {
            return STRUCT_POINT2D(arc.CenterPoint.X + r * std::cos(t), arc.CenterPoint.Y + r * std::sin(t));
        };
    };
    auto points = Sample(at(arc.OutsideRadius), arc.StartAngle, arc.StartAngle + s, 2000);
    auto inner = Sample(at(arc.InsideRadius), arc.StartAngle, arc.StartAngle + s, 2000);
    // The inner arc is appended backwards, so the outline runs out along one radius and back along
    // the other. In forward order the two joining edges would cross the ring.
    points.insert(points.end(), inner.rbegin(), inner.rend());
    return points;
}

// Outline of a record, for the kinds whose shape the outline describes.
std::vector<STRUCT_POINT2D> Outline(const STRUCT_ENTITY& entity)
{
    std::vector<STRUCT_POINT2D> points;
    // Each cast relies on EntityType matching the record's real type. Kinds without a case, such
    // as a line or a cell, give an empty outline, so a new kind needs a case here and a fitting
    // limit in Sagitta before it joins the last test.
    switch (entity.EntityType) {
    case ENTITY_RECTANGLE: CRectangleMath::GetCornerPoints(static_cast<const STRUCT_RECTANGLE&>(entity), points); break;
    case ENTITY_POLYGON_REGION: points = static_cast<const STRUCT_POLYGON_REGION&>(entity).PointArray; break;
    case ENTITY_ELLIPSE: CEllipseMath::GetPolygonPoints(static_cast<const STRUCT_ELLIPSE&>(entity), points); break;
    case ENTITY_CIRCLE: {
        const auto& c = static_cast<const STRUCT_CIRCLE&>(entity);
        points = CircleOutline(c.CenterPoint, c.Radius);
        break;
    }
    case ENTITY_TORUS: CTorusMath::GetPolygonPoints(static_cast<const STRUCT_TORUS&>(entity), points); break;
    case ENTITY_ARC: CArcMath::GetPolygonPoints(static_cast<const STRUCT_ARC&>(entity), points); break;
    case ENTITY_TORUS_ARC: points = TorusArcOutline(static_cast<const STRUCT_TORUS_ARC&>(entity)); break;
    default: break;
    }
    return points;
}

// The largest sagitta the outline of the (transformed) record may have.
double Sagitta(const STRUCT_ENTITY& entity)
{
    switch (entity.EntityType) {
    case ENTITY_ELLIPSE: {
        const auto& e = static_cast<const STRUCT_ELLIPSE&>(entity);
        // The expression a * a / b is the ellipse's largest radius of curvature, found at the ends
        // of the short axis. Radii 3000 and 1500 give 6000 and so a limit of 60, while the floor
        // of 20 applies to small shapes.
        const double a = std::max(e.Radius1, e.Radius2);
        const double b = std::min(e.Radius1, e.Radius2);
        return std::max(20.0, a * a / b / 100.0);
    }
    case ENTITY_TORUS: return std::max(20.0, static_cast<const STRUCT_TORUS&>(entity).OutsideRadius / 100.0);
    case ENTITY_ARC: return std::max(20.0, static_cast<const STRUCT_ARC&>(entity).Radius / 100.0);
    case ENTITY_CIRCLE: case ENTITY_TORUS_ARC: return 5.0;  // dense test outlines
    // Rectangles and polygons are compared by their exact corners, so only rounding is allowed
    // for.
    default: return 1e-6;
    }
}
}  // namespace

TEST(EntityTransform, WorkedExamples)
{
    STRUCT_CIRCLE circle(STRUCT_POINT2D(10, 0), 10);
    CEntityMath::Scale(kOrigin, 3, &circle);
    EXPECT_NEAR(circle.Radius, 30, 1e-12);
    EXPECT_NEAR(circle.CenterPoint.X, 30, 1e-12);
    circle = STRUCT_CIRCLE(STRUCT_POINT2D(10, 0), 10);
    // A factor of -1 carries the centre through the origin to (-10, 0), but the radius takes only
    // the factor's magnitude and stays 10.
    CEntityMath::Scale(kOrigin, -1, &circle);
    EXPECT_NEAR(circle.Radius, 10, 1e-12);
    EXPECT_NEAR(circle.CenterPoint.X, -10, 1e-12);

    STRUCT_LINE line(STRUCT_POINT2D(1, 1), STRUCT_POINT2D(4, 5), 50);
    line.LayerID = 7;
    line.Dose = 2.5;
    // The length goes from 5 to 10, while LineWidth, LayerID and Dose are attributes that scaling
    // leaves alone.
    CEntityMath::Scale(kOrigin, 2, &line);
    EXPECT_NEAR(CLineMath::GetLength(line), 10, 1e-12);
    EXPECT_EQ(line.LineWidth, 50);
    EXPECT_EQ(line.LayerID, 7);
    EXPECT_EQ(line.Dose, 2.5);

    STRUCT_RECTANGLE rect;
    rect.CenterPoint = STRUCT_POINT2D(5, 5);
    // A quarter turn is recorded in Angle alone. Width and Height belong to the rectangle's own
    // axes and are not exchanged.
    CEntityMath::Rotate(rect.CenterPoint, kPi / 2, &rect);
    EXPECT_NEAR(rect.Angle, kPi / 2, 1e-12);
    EXPECT_NEAR(rect.Width, 20, 1e-12);
    EXPECT_NEAR(rect.Height, 30, 1e-12);
    rect = STRUCT_RECTANGLE();
    rect.CenterPoint = STRUCT_POINT2D(5, 5);
    // Mirroring in a line of direction d turns an angle a into 2d - a. Here d is pi / 2 and a is
    // 0, which gives pi, and the centre lies on the line and stays.
    CEntityMath::Mirror(STRUCT_POINT2D(5, 0), STRUCT_POINT2D(5, 1), &rect);
    EXPECT_NEAR(rect.Angle, kPi, 1e-12);
    EXPECT_NEAR(rect.CenterPoint.X, 5, 1e-12);
    EXPECT_NEAR(rect.Width, 20, 1e-12);

    STRUCT_ARC arc;
    // A mirror image runs the other way round, so the ends trade places: the new start is pi - pi
    // / 2 and the new end is pi - 0.
    CEntityMath::Mirror(kOrigin, STRUCT_POINT2D(0, 1), &arc);
    EXPECT_NEAR(arc.StartAngle, kPi / 2, 1e-12);
    EXPECT_NEAR(arc.EndAngle, kPi, 1e-12);

    STRUCT_TORUS_ARC torusArc;
    // The old end, pi / 4, becomes the start as -pi / 4, which is stored as 7 * pi / 4. The end is
    // then smaller than the start, and the sector runs across zero.
    CEntityMath::Mirror(kOrigin, STRUCT_POINT2D(1, 0), &torusArc);
    EXPECT_NEAR(torusArc.StartAngle, 7 * kPi / 4, 1e-12);
    EXPECT_NEAR(torusArc.EndAngle, 0, 1e-12);

    STRUCT_POINT2D point(3, 4);
    // Two equal points define no line, and the result is a reflection through that point: 2 * 1 -
    // 3 = -1 and 2 * 1 - 4 = -2.
    CEntityMath::Mirror(STRUCT_POINT2D(1, 1), STRUCT_POINT2D(1, 1), &point);
    EXPECT_NEAR(point.X, -1, 1e-12);
    EXPECT_NEAR(point.Y, -2, 1e-12);

    STRUCT_ELLIPSE ellipse;
    ellipse.Angle = 3 * kPi / 2;
    // The sum 5 * pi / 2 is brought back to pi / 2, so the stored angle does not grow with
    // repeated turns.
    CEntityMath::Rotate(kOrigin, kPi, &ellipse);
    EXPECT_NEAR(ellipse.Angle, kPi / 2, 1e-12);

    STRUCT_ENTITY unknown;
    unknown.EntityType = 12;
    CEntityMath::Rotate(kOrigin, 1, &unknown);  // left unchanged, no crash
    CEntityMath::MoveBy(1, 1, &unknown);
}

TEST(EntityTransform, MovesByKind)
{
    STRUCT_POLYGON_REGION polygon({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1, 0), STRUCT_POINT2D(0, 1)});
    CEntityMath::MoveBy(10, 20, &polygon);
    EXPECT_EQ(polygon.PointArray[2].Y, 21);
    STRUCT_INSTANCE instance;
    // Move uses only the difference of its two points, here (3, 4), and adds it to DesPoint, which
    // starts at zero.
    CEntityMath::Move(STRUCT_POINT2D(1, 1), STRUCT_POINT2D(4, 5), &instance);
    EXPECT_EQ(instance.DesPoint.X, 3);
    EXPECT_EQ(instance.DesPoint.Y, 4);
    CEntityMath::MoveBy(1, 1, &instance);
    EXPECT_EQ(instance.DesPoint.X, 4);

    // The kind classes offer the same transforms for their own kind.
    STRUCT_RECTANGLE rect;
    CRectangleMath::Rotate(kOrigin, kPi / 2, rect);
    EXPECT_NEAR(rect.Angle, kPi / 2, 1e-12);
    CRectangleMath::MoveBy(5, 0, rect);
    EXPECT_NEAR(rect.CenterPoint.X, 5, 1e-12);
    STRUCT_ARC arc;
    CArcMath::Mirror(kOrigin, STRUCT_POINT2D(0, 1), arc);
    EXPECT_NEAR(arc.StartAngle, kPi / 2, 1e-12);

    STRUCT_CELL cell;
    cell.EntityList.push_back(std::make_unique<STRUCT_POINT2D>(1, 1));
    cell.EntityList.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(2, 2), 5));
    CEntityMath::MoveBy(100, 100, &cell);  // a cell is not moved by an offset
    EXPECT_EQ(static_cast<STRUCT_POINT2D&>(*cell.EntityList[0]).X, 1);
    CEntityMath::Move(kOrigin, STRUCT_POINT2D(100, 0), &cell);  // but is moved point to point
    // The value 101 also confirms that the earlier MoveBy had no effect, since a shift by both
    // calls would give 201.
    EXPECT_EQ(static_cast<STRUCT_POINT2D&>(*cell.EntityList[0]).X, 101);
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*cell.EntityList[1]).CenterPoint.X, 102);
}

TEST(EntityTransform, ReferencesChangeOnlyTheirPlacement)
{
    STRUCT_INSTANCE instance;
    instance.Angle = kPi / 6;
    // An instance keeps the negative angle as it is, unlike the sector angles above, which are
    // brought into the range from zero to a full turn.
    CEntityMath::Mirror(kOrigin, STRUCT_POINT2D(1, 0), &instance);
    EXPECT_NEAR(instance.Angle, -kPi / 6, 1e-12);
    EXPECT_TRUE(instance.IsMirror);
    instance = STRUCT_INSTANCE();
    instance.Angle = kPi / 6;
    instance.DesPoint = STRUCT_POINT2D(10, 3);
    // The line's direction is pi / 2, so the angle becomes pi - pi / 6. DirCol points across the
    // mirror line and flips, while DirRow runs along it and stays.
    CEntityMath::Mirror(kOrigin, STRUCT_POINT2D(0, 1), &instance);
    EXPECT_NEAR(instance.Angle, 5 * kPi / 6, 1e-12);
    EXPECT_NEAR(instance.DesPoint.X, -10, 1e-12);
    EXPECT_NEAR(instance.DirCol.X, -1, 1e-12);  // directions are mirrored as directions
    EXPECT_NEAR(instance.DirRow.Y, 1, 1e-12);

    instance = STRUCT_INSTANCE();
    instance.DesPoint = STRUCT_POINT2D(3, 4);
    instance.IntervalX = 5;
    instance.IntervalY = 6;
    // Scale, both intervals and DesPoint take the factor, but the directions stay at unit length.
    CEntityMath::Scale(kOrigin, 2, &instance);
    EXPECT_EQ(instance.Scale, 2);
    EXPECT_EQ(instance.IntervalX, 10);
    EXPECT_EQ(instance.IntervalY, 12);
    EXPECT_EQ(instance.DesPoint.X, 6);
    EXPECT_EQ(instance.DesPoint.Y, 8);
    EXPECT_EQ(instance.DirCol.X, 1);
    EXPECT_EQ(instance.DirRow.Y, 1);

    instance = STRUCT_INSTANCE();
    instance.DesPoint = STRUCT_POINT2D(2, 1);
    // DesPoint lies (1, 0) from the centre, and a quarter turn makes that (0, 1), hence (1, 2).
    // The directions turn by the same angle but ignore the centre.
    CEntityMath::Rotate(STRUCT_POINT2D(1, 1), kPi / 2, &instance);
    EXPECT_NEAR(instance.Angle, kPi / 2, 1e-12);
    EXPECT_NEAR(instance.DesPoint.X, 1, 1e-12);
    EXPECT_NEAR(instance.DesPoint.Y, 2, 1e-12);
    EXPECT_NEAR(instance.DirCol.Y, 1, 1e-12);
    EXPECT_NEAR(instance.DirRow.X, -1, 1e-12);

    // A short direction far from the centre keeps its length: it is turned as a vector, not as
    // the difference of two points 2e9 nm out, whose rounding took all of it.
    for (const bool mirror : {false, true}) {
        instance = STRUCT_INSTANCE();
        // Near 2e9 neighbouring doubles are about 2.4e-7 apart, so adding a direction of 1e-7 to
        // such a coordinate gives back the same coordinate.
        instance.DesPoint = STRUCT_POINT2D(2e9, -2e9);
        instance.DirCol = STRUCT_POINT2D(1e-7, 0);
        instance.DirRow = STRUCT_POINT2D(0, 1e-7);
        if (mirror)
            CEntityMath::Mirror(kOrigin, STRUCT_POINT2D(1, 1), &instance);
        else
            CEntityMath::Rotate(kOrigin, 0.3, &instance);
        EXPECT_NEAR(std::hypot(instance.DirCol.X, instance.DirCol.Y), 1e-7, 1e-20) << mirror;
        EXPECT_NEAR(std::hypot(instance.DirRow.X, instance.DirRow.Y), 1e-7, 1e-20) << mirror;
    }

    // This is the mirror line of the first case in this test, where Mirror did set IsMirror. Code
    // that needs the flag has to call Mirror.
    CMatrix3 reflection;
    reflection.Reflection(kOrigin, STRUCT_POINT2D(1, 0));
    instance = STRUCT_INSTANCE();
    instance.DesPoint = STRUCT_POINT2D(5, 5);
    CEntityMath::TransByMatrix(reflection, &instance);
    EXPECT_NEAR(instance.DesPoint.Y, -5, 1e-12);
    EXPECT_FALSE(instance.IsMirror);  // the matrix transform maps DesPoint only
}

// A reflection given to the matrix transform of a sector or ring sector swaps the angles, so
// the record covers the mirror image, exactly as their Mirror does.
TEST(EntityTransform, ReflectionByMatrixOfSectorsKeepsTheSweptSide)
{
    const STRUCT_POINT2D p1(10, -5);
    const STRUCT_POINT2D p2(-30, 40);
    CMatrix3 reflection;
    reflection.Reflection(p1, p2);

    // The mirror line's direction is about 2.297, doubled 4.595, so the new angles are about 2.695
    // and 4.295 and the sweep stays 1.6. Without the swap the record would cover the remaining
    // 4.68 of the circle.
    STRUCT_ARC byMatrix(STRUCT_POINT2D(100, 50), 400, 0.3, 1.9);
    STRUCT_ARC byMirror = byMatrix;
    CEntityMath::TransByMatrix(reflection, &byMatrix);
    CEntityMath::Mirror(p1, p2, &byMirror);
    EXPECT_NEAR(byMatrix.StartAngle, byMirror.StartAngle, 1e-9);
    EXPECT_NEAR(byMatrix.EndAngle, byMirror.EndAngle, 1e-9);
    EXPECT_NEAR(CArcMath::GetSweepAngle(byMatrix), 1.6, 1e-9);

    STRUCT_TORUS_ARC ringByMatrix;
    // This sector runs across zero, so the swap is also checked where the end is below the start.
    // The new angles are about 4.095 and 5.378, again 1.28 apart.
    ringByMatrix.StartAngle = 5.5;
    ringByMatrix.EndAngle = 0.5;
    STRUCT_TORUS_ARC ringByMirror = ringByMatrix;
    CEntityMath::TransByMatrix(reflection, &ringByMatrix);
    CEntityMath::Mirror(p1, p2, &ringByMirror);
    EXPECT_NEAR(ringByMatrix.StartAngle, ringByMirror.StartAngle, 1e-9);
    EXPECT_NEAR(ringByMatrix.EndAngle, ringByMirror.EndAngle, 1e-9);
    EXPECT_NEAR(ringByMatrix.InsideRadius, 20, 1e-9);
    EXPECT_NEAR(ringByMatrix.OutsideRadius, 50, 1e-9);
}

// The outline of a transformed record and the transformed outline are one shape.
TEST(EntityTransform, TransformedRecordAndTransformedOutlineAreOneShape)
{
    // Both scalings use one factor for the two axes, so circles stay circles and each kind can
    // still hold its result. A factor added here that is larger than 2.5 also needs a larger
    // multiplier in the tolerance below.
    std::vector<CMatrix3> matrices(6);
    matrices[0].Rotation(300, -200, 0.7);
    matrices[1].Reflection(10, 20, -40, 90);
    matrices[2].Scaling(5, 5, 2.5, 2.5);
    matrices[3].Scaling(100, 0, -1, -1);
    matrices[4].Translation(1234, -567);
    matrices[5].Reflection(0, 0, 1, 0);

    STRUCT_RECTANGLE rect;
    rect.CenterPoint = STRUCT_POINT2D(400, 100);
    rect.Width = 900;
    rect.Height = 300;
    rect.Angle = 0.5;
    const STRUCT_POLYGON_REGION polygon(
        {STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1000, 0), STRUCT_POINT2D(1000, 1000), STRUCT_POINT2D(300, 400)});
    const STRUCT_ELLIPSE ellipse(STRUCT_POINT2D(-200, 300), 3000, 1500, 0.4);
    const STRUCT_CIRCLE circle(STRUCT_POINT2D(50, 60), 2500);
    const STRUCT_TORUS torus(STRUCT_POINT2D(10, 10), 4000, 1500);
    // This arc starts at 5.0 and ends at 1.2, so its sweep of about 2.48 runs across zero.
    const STRUCT_ARC arc(STRUCT_POINT2D(-100, 0), 3000, 5.0, 1.2);
    STRUCT_TORUS_ARC torusArc;
    torusArc.InsideRadius = 1000;
    torusArc.OutsideRadius = 3000;
    torusArc.StartAngle = 0.4;
    torusArc.EndAngle = 2.6;
    const STRUCT_ENTITY* records[] = {&rect, &polygon, &ellipse, &circle, &torus, &arc, &torusArc};

    for (size_t m = 0; m < matrices.size(); ++m) {
        for (const STRUCT_ENTITY* record : records) {
            std::vector<STRUCT_POINT2D> mapped = Outline(*record);
            for (auto& p : mapped)
                matrices[m].TransformPoint(p);
            // The transform works in place, so it gets a clone and the original serves all six
            // matrices.
            auto transformed = CloneEntity(record);
            CEntityMath::TransByMatrix(matrices[m], transformed.get());
            // The mapped outline carries the original's chord error enlarged by up to 2.5, the
            // largest factor among the matrices, while the other outline has the error of the
            // transformed record. For the ellipse under that scaling both terms are 150.
            const double tolerance = std::max(Sagitta(*record) * 2.5, Sagitta(*transformed)) + 1e-6;
            EXPECT_LE(ShapeDistance(mapped, Outline(*transformed)), tolerance)
                << "matrix " << m << " kind " << record->EntityType;
        }
    }
}
