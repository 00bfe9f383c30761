#pragma once
// A drawing window on the started kernel whose cell holds one shape of each kind 1 to 11, laid
// out on a grid of 200 μm cells that starts at (1,234.500, -12,345.678) μm, all in view. With
// the pick tool, a user's click on a shape selects it through the canvas; a double click opens
// the shell's property panel. What the shell sends is read back from its "send" debug line.

#include "CanvasFixture.h"

#include "editor/EntityOperationMgr.h"
#include "editor/GroupPropertyPanel.h"
#include "editor/PropertyPanelBase.h"
#include "editor/ShapePropertyPanel.h"
#include "editor/VertexPropertyPanel.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"

#include <QComboBox>
#include <QHeaderView>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>

#include <cmath>
#include <map>
#include <optional>

namespace paneltest {

using namespace Travine;

class PropertyPanelTest : public canvastest::CanvasTest {
protected:
    static constexpr double kX0 = 1234500.0;    // nm
    static constexpr double kY0 = -12345678.0;  // nm
    static constexpr double kStep = 200000.0;

    void SetUp() override
    {
        CanvasTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(fillCell());
        // The whole grid in view with a margin: 1.4 μm per pixel about its middle.
        auto view = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc))->GetCellView(uint32_t(cell));
        ASSERT_TRUE(view->GetCoordinateTrans()->SetView(kX0 + 330000, kY0 + 230000, 1400));
        ASSERT_TRUE(repaintNow());
        // The pick tool, as the drawing tool bar chooses it.
        ASSERT_TRUE(setCommand(102));
    }

    CEntityDataMgr* data() const
    {
        return CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc))->GetEntityDataMgr();
    }
    static double cx(int kind) { return kX0 + ((kind - 1) % 4) * kStep; }
    static double cy(int kind) { return kY0 + ((kind - 1) / 4) * kStep; }
    static STRUCT_POINT2D P(double x, double y)
    {
        STRUCT_POINT2D p;
        p.X = x;
        p.Y = y;
        return p;
    }

    template <typename T>
    void add(int kind, std::unique_ptr<T> entity)
    {
        entity->EntityType = kind;
        entity->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        handles[kind] = entity->Handle;
        std::unique_ptr<STRUCT_ENTITY> base = std::move(entity);
        ASSERT_TRUE(data()->AddEntityToCell(uint32_t(cell), std::move(base)));
    }

    void fillCell()
    {
        {
            auto e = std::make_unique<STRUCT_POINT2D>();
            e->X = cx(1);
            e->Y = cy(1);
            add(1, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_LINE>();
            e->StartPoint = P(cx(2), cy(2));
            e->EndPoint = P(cx(2) + 60000, cy(2) + 60000);
            e->LineWidth = 100;
            e->LineType = 1;
            add(2, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_RECTANGLE>();
            e->CenterPoint = P(cx(3) + 30000, cy(3) + 20000);
            e->Width = 60000;
            e->Height = 40000;
            e->IsFill = true;
            e->LineWidth = 200;
            e->LineType = 2;
            add(3, std::move(e));
        }
        const std::vector<std::pair<double, double>> square = {{0, 0}, {60000, 0}, {60000, 60000}, {0, 60000}};
        {
            auto e = std::make_unique<STRUCT_POLYGON_LINE>();
            for (auto [x, y] : square)
                e->PointArray.push_back(P(cx(4) + x, cy(4) + y));
            e->LineWidth = 12000;
            add(4, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_POLYGON_REGION>();
            for (auto [x, y] : square)
                e->PointArray.push_back(P(cx(5) + x, cy(5) + y));
            add(5, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_ELLIPSE>();
            e->CenterPoint = P(cx(6) + 30000, cy(6) + 30000);
            e->Radius1 = 30000;
            e->Radius2 = 20000;
            add(6, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_CIRCLE>();
            e->CenterPoint = P(cx(7) + 30000, cy(7) + 30000);
            e->Radius = 30000;
            e->Dose = 1.235;  // finer than the circle's two-decimal dose field
            add(7, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_TORUS>();
            e->CenterPoint = P(cx(8) + 30000, cy(8) + 30000);
            e->InsideRadius = 15000;
            e->OutsideRadius = 30000;
            add(8, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_ARC>();
            e->CenterPoint = P(cx(9), cy(9));
            e->Radius = 60000;
            e->StartAngle = 0;
            e->EndAngle = M_PI / 2;
            add(9, std::move(e));
        }
        {
            auto e = std::make_unique<STRUCT_TORUS_ARC>();
            e->CenterPoint = P(cx(10), cy(10));
            e->InsideRadius = 30000;
            e->OutsideRadius = 60000;
            e->StartAngle = 0;
            e->EndAngle = M_PI / 4;
            add(10, std::move(e));
        }
        // A group: a reference to a cell holding one 40 μm square.
        uint32_t target = 0;
        std::string name;
        ASSERT_TRUE(data()->CreateCell(target, name));
        auto inner = std::make_unique<STRUCT_RECTANGLE>();
        inner->EntityType = ENTITY_RECTANGLE;
        inner->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        inner->CenterPoint = P(20000, 20000);
        inner->Width = 40000;
        inner->Height = 40000;
        std::unique_ptr<STRUCT_ENTITY> innerBase = std::move(inner);
        ASSERT_TRUE(data()->AddEntityToCell(target, std::move(innerBase)));
        STRUCT_INSTANCE instance;
        instance.EntityType = ENTITY_INSTANCE;
        instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        instance.InstanceName = name;
        instance.CellHandle = target;
        instance.DesPoint = P(cx(11), cy(11));
        handles[11] = instance.Handle;
        ASSERT_TRUE(data()->CreateInstance(uint32_t(cell), instance));
    }

    // A world point (nm) on each shape, where a click picks it.
    static STRUCT_POINT2D pickPoint(int kind)
    {
        const double x = cx(kind), y = cy(kind);
        switch (kind) {
        case 1: return P(x, y);
        case 2: return P(x + 30000, y + 30000);
        case 3: return P(x + 30000, y + 20000);
        case 4:
        case 5: return P(x + 30000, y);
        case 6:
        case 7: return P(x + 60000, y + 30000);
        case 8: return P(x + 30000, y + 52500);  // inside the ring
        case 9: return P(x + 60000 * std::cos(M_PI / 4), y + 60000 * std::sin(M_PI / 4));
        case 10: return P(x + 60000 * std::cos(M_PI / 8), y + 60000 * std::sin(M_PI / 8));
        default: return P(x + 20000, y + 20000);
        }
    }
    // The canvas pixel of a world point (nm).
    QPoint pixelOf(double wx, double wy) const
    {
        int x = 0, y = 0;
        auto view = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc))->GetCellView(uint32_t(cell));
        EXPECT_TRUE(view->GetCoordinateTrans()->TransWcToSc(canvas->surface(), canvas->clientRect(), wx, wy, x, y));
        return QPoint(x, y) / canvas->devicePixelRatioF();
    }

    static PropertyPanelBase* openPanel()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<PropertyPanelBase*>(w); panel && panel->isVisible())
                return panel;
        return nullptr;
    }
    // The user's click on the shape and double click on it; the panel the shell opened.
    PropertyPanelBase* openByUser(int kind)
    {
        const STRUCT_POINT2D at = pickPoint(kind);
        const QPoint pixel = pixelOf(at.X, at.Y);
        // The release that ends a double click reaches no window while the panel it opened is
        // modal, so the pick tool is chosen afresh for each shape.
        EXPECT_TRUE(setCommand(102));
        QTest::mouseClick(canvas, Qt::LeftButton, {}, pixel);
        QTest::mouseDClick(canvas, Qt::LeftButton, {}, pixel);
        return openPanel();
    }

    // The kernel's attribute object of the selected shape and its type code.
    std::pair<int, QJsonObject> selected() const
    {
        std::string text;
        const int type = int(facade()->GetEntityAttribute(uint32_t(doc), uint32_t(cell), text));
        return {type, PropertyPanelBase::parseAttributes(text).value_or(QJsonObject{})};
    }
    // Selects only the shape of the kind, without the canvas.
    void select(int kind)
    {
        auto view = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc))->GetCellView(uint32_t(cell));
        view->GetSelection()->ResetHandleList();
        ASSERT_TRUE(view->GetSelection()->AddToSelection(handles[kind]));
    }

    // The last object the shell sent, from its "send" debug line.
    static std::optional<QJsonObject> lastSent(const travine::test::QtMessageLog& log)
    {
        for (auto it = log.lines().rbegin(); it != log.lines().rend(); ++it)
            if (it->startsWith(QLatin1String("send ")))
                return PropertyPanelBase::parseAttributes(it->mid(5).toStdString());
        return std::nullopt;
    }
    static int sendCount(const travine::test::QtMessageLog& log)
    {
        int n = 0;
        for (const QString& line : log.lines())
            n += line.startsWith(QLatin1String("send "));
        return n;
    }

    template <typename T>
    static T* field(QWidget* panel, const char* name)
    {
        T* w = panel->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static void press(QWidget* panel, const char* button) { field<QPushButton>(panel, button)->click(); }
    static QJsonObject dataOf(const QJsonObject& attributes) { return attributes.value(QLatin1String("Data")).toObject(); }

    std::map<int, uint32_t> handles;
};

}  // namespace paneltest
