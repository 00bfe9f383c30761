// The shape property panels opened by the shell over a real drawing: what they show of the
// kernel's attribute texts, what OK hands back to the kernel, and what they refuse.
#include "PropertyPanelFixture.h"

#include "entity/EntityAttributeJson.h"

#include <QPointer>

#include <functional>

namespace paneltest {
namespace {

using travine::test::QtMessageLog;

// The kernel's text of a value in μm.
QString Kernel(double value) { return QString::fromStdString(CEntityAttributeToJson::FormatValue(value)); }

// Tries the two spin box types in turn. A missing widget casts to null in both, so it ends up with
// the wrong types: a recorded failure and a NaN, which no comparison with an expected value
// accepts.
double Shown(QWidget* panel, const char* name)
{
    QWidget* w = panel->findChild<QWidget*>(QString::fromLatin1(name));
    if (auto* box = qobject_cast<QDoubleSpinBox*>(w))
        return box->value();
    if (auto* box = qobject_cast<QSpinBox*>(w))
        return box->value();
    ADD_FAILURE() << "no number field " << name;
    return std::nan("");
}

// Sets the value through the spin box itself, so its range and decimals apply to what the test
// passes in. A whole-number box gets the value cut toward zero. Use Type where the path from key
// presses to value matters.
void SetNumber(QWidget* panel, const char* name, double value)
{
    QWidget* w = panel->findChild<QWidget*>(QString::fromLatin1(name));
    if (auto* box = qobject_cast<QDoubleSpinBox*>(w))
        box->setValue(value);
    else if (auto* box = qobject_cast<QSpinBox*>(w))
        box->setValue(int(value));
    else
        ADD_FAILURE() << "no number field " << name;
}

// The user's keys in a number field, replacing what it showed.
void Type(QWidget* panel, const char* name, const char* text)
{
    // The common base class finds both whole-number and decimal boxes. A failed assert leaves only
    // this helper, not the test that called it.
    auto* box = panel->findChild<QAbstractSpinBox*>(QString::fromLatin1(name));
    ASSERT_NE(box, nullptr) << name;
    box->selectAll();
    QTest::keyClicks(box, QString::fromLatin1(text));
}

// The cast is unchecked, so this may be called only for a panel that is a VertexPropertyPanel; the
// tests use it for kinds 4 and 5. Text set on the model's items goes straight into the table
// without a cell editor.
QStandardItemModel* Points(QWidget* panel) { return static_cast<VertexPropertyPanel*>(panel)->pointModel(); }

// One row for each kind that has a panel. edit changes a field in the open panel and expect makes
// the same change to a snapshot of the kernel's data, so the two must always be altered together.
struct KindCase {
    int kind;
    const char* cls;
    const char* title;
    QSize size;
    std::vector<std::pair<const char*, double>> shown;  // field -> value shown
    std::function<void(QWidget*)> edit;
    std::function<void(QJsonObject&)> expect;  // applies the edit to "Data" as the kernel gives it
};

}  // namespace

// Runs each kind through click, double click, edit and OK, then reads the shape back from the
// kernel. All cases share one drawing and earlier edits stay in it, so each case compares against
// a snapshot of its own shape.
TEST_F(PropertyPanelTest, EachKindShowsTheKernelsValuesAndOkStoresOneEditedField)
{
    // Positions follow from the fixture's grid, in μm. Kind 3 sits in column (3 - 1) % 4 = 2, so
    // its left edge is 1234.5 + 2 * 200 = 1634.5, and its far y is -12345.678 + 40 = -12305.678.
    // Line widths show the stored number undivided (12000 stays 12000), and the sector's end angle
    // of π/2 shows as 90 degrees.
    const std::vector<KindCase> cases = {
        {1, "PointPropertyPanel", "编辑点参数", {400, 191}, {{"sStartX", 1234.5}, {"xStartY", -12345.678}},
         [](QWidget* p) { SetNumber(p, "sStartX", 1244.5); },
         [](QJsonObject& d) { d["X"] = "1,244.500"; }},
        {2, "LinePropertyPanel", "编辑直线参数", {409, 288}, {{"sEndX", 1494.5}, {"Width", 100}},
         [](QWidget* p) { SetNumber(p, "xEndY", -12285.0); },
         [](QJsonObject& d) { d["EndPointY"] = "-12,285.000"; }},
        {3, "RectanglePropertyPanel", "编辑矩形参数", {408, 323}, {{"sStartX", 1634.5}, {"xEndY", -12305.678}},
         [](QWidget* p) { SetNumber(p, "dose", 2.5); },
         [](QJsonObject& d) { d["Dose"] = "2.500"; }},
        {4, "PolylinePropertyPanel", "编辑折线参数", {384, 457}, {{"Width", 12000}, {"dose", 1}},
         [](QWidget* p) { SetNumber(p, "Width", 15000); },
         [](QJsonObject& d) { d["LineWidth"] = "15,000.000"; }},
        {5, "PolygonPropertyPanel", "编辑多边形参数", {400, 410}, {{"dose", 1}},
         [](QWidget* p) { Points(p)->item(1, 0)->setText("1300.5"); },
         [](QJsonObject& d) {
             // toArray() and toObject() return copies, so the changed vertex has to be written
             // back into the array and the array into the data. Here the second vertex moves from
             // x = 1294.5 to 1300.5, while its y and the other vertices stay.
             QJsonArray points = d["PointArray"].toArray();
             QJsonObject second = points[1].toObject();
             second["X"] = "1,300.500";
             points[1] = second;
             d["PointArray"] = points;
         }},
        {6, "OvalPropertyPanel", "编辑椭圆参数", {419, 241}, {{"centerX", 1464.5}, {"longRadius", 30}},
         [](QWidget* p) { SetNumber(p, "shortRadius", 25); },
         [](QJsonObject& d) { d["Radius2"] = "25.000"; }},
        // The dose 1.235 shows rounded and stays 1.235.
        {7, "CirclePropertyPanel", "编辑圆参数", {407, 190}, {{"radius", 30}, {"dose", 1.24}},
         [](QWidget* p) { SetNumber(p, "radius", 40); },
         [](QJsonObject& d) { d["Radius"] = "40.000"; }},
        {8, "AnnulusPropertyPanel", "编辑圆环参数", {408, 230}, {{"outRadius", 30}, {"inRadius", 15}},
         [](QWidget* p) { SetNumber(p, "inRadius", 10); },
         [](QJsonObject& d) { d["InsideRadius"] = "10.000"; }},
        {9, "SectorPropertyPanel", "编辑扇形参数", {411, 232}, {{"endAngle", 90}, {"radius", 60}},
         [](QWidget* p) { SetNumber(p, "endAngle", 60); },
         [](QJsonObject& d) { d["EndAngle"] = "60.000"; }},
        {11, "GroupPropertyPanel", "编辑组合参数", {400, 300}, {{"dspinBox_x", 1634.5}, {"dspinBox_y", -11945.678}},
         [](QWidget* p) { SetNumber(p, "dspinBox_x", 1734.5); },
         [](QJsonObject& d) {
             // Typing 1734.5 over 1634.5 moves the group by 100 μm, so all three x texts grow by
             // 100 while the y texts stay. Kernel() writes the sums in the kernel's own format,
             // separators included, to match what is read back.
             for (const char* key : {"LeftdownX", "CenterX", "DesPointX"})
                 d[key] = Kernel(PropertyPanelBase::readValue(d[key]) + 100);
         }},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.cls);
        // The QPointer turns null when the panel is destroyed, which is how the test later sees
        // that OK has closed and deleted it. It is also null from the start if no panel opened.
        QPointer<PropertyPanelBase> panel = openByUser(c.kind);
        ASSERT_FALSE(panel.isNull());
        EXPECT_STREQ(panel->metaObject()->className(), c.cls);
        EXPECT_EQ(panel->windowTitle(), QString::fromUtf8(c.title));
        // Size, minimum and maximum are all the same, which means the user can't resize the panel.
        EXPECT_EQ(panel->size(), c.size);
        EXPECT_EQ(panel->minimumSize(), c.size);
        EXPECT_EQ(panel->maximumSize(), c.size);
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        EXPECT_NE(panel->parentWidget(), nullptr);  // modal to the main window
        for (const auto& [name, value] : c.shown)
            EXPECT_DOUBLE_EQ(Shown(panel, name), value) << name;
        if (c.kind == 1) {  // the kernel's "-12,345.678" without its separator
            EXPECT_EQ(field<QDoubleSpinBox>(panel, "xStartY")->text(), "-12345.678");
        }

        // The snapshot is taken with the panel open but before the edit. The type check also
        // proves that the click picked the intended shape and not a neighbour.
        const auto [type, before] = selected();
        ASSERT_EQ(type, c.kind);
        c.edit(panel);
        press(panel, c.kind == 11 ? "btn_confirm" : "okBtn");
        // A deferred delete waits for an event loop to deliver it, and none runs between the press
        // and the check. Sending these events by hand makes the null check below meaningful.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(panel.isNull());

        // The whole data object is compared, not just the edited key. This catches an edit that
        // disturbs another value: for the circle, the dose must still be 1.235 although its field
        // showed 1.24.
        QJsonObject expected = dataOf(before);
        c.expect(expected);
        const auto [typeAfter, after] = selected();
        EXPECT_EQ(typeAfter, c.kind);
        EXPECT_EQ(dataOf(after), expected) << QJsonDocument(after).toJson().toStdString();
    }
    EXPECT_TRUE(boxes().empty());
}

// Leaving a panel without OK must neither send anything nor change the shape, even when a field
// was edited. Both ways out are tried on the circle; the group panel is tried apart because its
// buttons have other names.
TEST_F(PropertyPanelTest, CancelAndTheCloseButtonSendNothingAndKindTenOpensNoPanel)
{
    for (bool viaCancel : {true, false}) {
        QtMessageLog log;
        QPointer<PropertyPanelBase> panel = openByUser(7);
        ASSERT_FALSE(panel.isNull());
        const auto [type, before] = selected();
        SetNumber(panel, "radius", 44);
        if (viaCancel)
            press(panel, "cancelBtn");
        else
            panel->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(panel.isNull());
        EXPECT_EQ(sendCount(log), 0);
        // Comparing the full attribute object shows that the edited radius of 44 was dropped, and
        // it leaves the second pass with the same circle to start from.
        EXPECT_EQ(selected().second, before);
    }
    {
        QPointer<PropertyPanelBase> group = openByUser(11);
        ASSERT_FALSE(group.isNull());
        QtMessageLog log;
        SetNumber(group, "dspinBox_x", 0);
        press(group, "btn_cancel");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(group.isNull());
        EXPECT_EQ(sendCount(log), 0);
    }
    QtMessageLog log;
    // Without the two checks that follow, a click that missed the shape would also give a null
    // panel. The selected type 10 shows that the shape was picked, and the log line that the shell
    // was told of it.
    EXPECT_EQ(openByUser(10), nullptr);
    EXPECT_EQ(selected().first, 10);
    EXPECT_TRUE(log.has("receive:"));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(PropertyPanelTest, AnAppliedEditRepaintsTheCanvasAtTheNextTick)
{
    // The move is 100 μm and the rectangle is 60 μm wide, so it ends up clear of its old place:
    // from x 1634.5 to 1694.5 it goes to 1734.5 to 1794.5. The old centre at 1664.5 must therefore
    // turn to background.
    const QPoint oldCentre = pixelOf(cx(3) + 30000, cy(3) + 20000);
    const QPoint newCentre = pixelOf(cx(3) + 130000, cy(3) + 20000);
    const QImage before = grabbed();
    // These two asserts fix the starting state. If both points had the same colour beforehand, the
    // comparisons at the end could pass without the rectangle having moved.
    ASSERT_NE(before.pixel(oldCentre), background());
    ASSERT_EQ(before.pixel(newCentre), background());

    QPointer<PropertyPanelBase> panel = openByUser(3);
    ASSERT_FALSE(panel.isNull());
    // Both x values have to shift by the same amount. Moving only the start would put it at
    // 1734.5, beyond the end at 1694.5, and change the shape's width instead of its place.
    SetNumber(panel, "sStartX", Shown(panel, "sStartX") + 100);
    SetNumber(panel, "sEndX", Shown(panel, "sEndX") + 100);
    // The count is read after the edits and right before OK, so the one extra repaint request can
    // come only from applying the change.
    const int requests = canvas->repaintCount();
    QtMessageLog log;
    press(panel, "okBtn");
    EXPECT_EQ(canvas->repaintCount(), requests + 1);
    // OK only requests the repaint; the painting comes later. The log was started just before the
    // press, so the awaited line can't stem from an earlier paint, and the image is grabbed only
    // after it has appeared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.has(":CellTabWidget:doPaint end"); }, kWaitMs));
    const QImage after = grabbed();
    EXPECT_EQ(after.pixel(oldCentre), background());
    EXPECT_EQ(after.pixel(newCentre), before.pixel(oldCentre));
}

TEST_F(PropertyPanelTest, RectangleFillRadiosDisableTheLineFieldsAndOkSendsTheChoice)
{
    QPointer<PropertyPanelBase> panel = openByUser(3);
    ASSERT_FALSE(panel.isNull());
    auto* yes = field<QRadioButton>(panel, "yesRadio");
    auto* no = field<QRadioButton>(panel, "noRadio");
    auto* width = field<QDoubleSpinBox>(panel, "Width");
    auto* endType = field<QComboBox>(panel, "endType");
    // The fixture's rectangle is filled, with line width 200 and line type 2. The line fields are
    // disabled for a filled shape but must still show the loaded values.
    EXPECT_TRUE(yes->isChecked());
    EXPECT_FALSE(width->isEnabled());
    EXPECT_FALSE(endType->isEnabled());
    EXPECT_EQ(width->value(), 200);
    EXPECT_EQ(endType->currentIndex(), 2);

    no->click();
    EXPECT_TRUE(no->isChecked());
    EXPECT_TRUE(width->isEnabled());
    EXPECT_TRUE(endType->isEnabled());
    yes->click();
    EXPECT_FALSE(width->isEnabled());
    no->click();
    width->setValue(300);
    endType->setCurrentIndex(1);
    press(panel, "okBtn");
    // Read back from the kernel, not from the log, so this covers storing as well as sending. The
    // three values differ in JSON type: a bool, a text with three decimals and a number, and
    // QJsonValue's comparison checks the type too.
    const QJsonObject data = dataOf(selected().second);
    EXPECT_EQ(data["IsFill"], QJsonValue(false));
    EXPECT_EQ(data["LineWidth"], QJsonValue("300.000"));
    EXPECT_EQ(data["LineType"], QJsonValue(1));
}

// Follows a polygon's vertices from the kernel's text through the table and back, then covers the
// add and delete buttons without a current cell, and last the whole-number width of a polyline.
TEST_F(PropertyPanelTest, VertexTableInsertsBeforeTheCurrentRowAndSendsPlainTexts)
{
    QPointer<PropertyPanelBase> panel = openByUser(5);
    ASSERT_FALSE(panel.isNull());
    QStandardItemModel* model = Points(panel);
    auto* view = field<QTableView>(panel, "pointsView");
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "X/μm");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Y/μm");
    EXPECT_EQ(model->item(0, 0)->text(), "1,234.500");  // as the kernel wrote it
    EXPECT_EQ(view->horizontalHeader()->styleSheet(),
              "QHeaderView::section {color: black;border: 1px solid #cccccc;}");
    const QString formerThird = model->item(2, 0)->text();
    // Row 2 is made current through its second column, since only the row counts for the insert.
    // The new vertex takes row 2 and the former third vertex moves down to row 3.
    view->setCurrentIndex(model->index(2, 1));
    QtMessageLog log;
    press(panel, "addPointBtn");
    ASSERT_EQ(model->rowCount(), 5);
    EXPECT_EQ(model->item(2, 0)->text(), "0");
    EXPECT_EQ(model->item(2, 1)->text(), "0");
    EXPECT_EQ(model->item(3, 0)->text(), formerThird);
    press(panel, "okBtn");
    const std::optional<QJsonObject> sent = lastSent(log);
    ASSERT_TRUE(sent);
    const QJsonArray points = dataOf(*sent)["PointArray"].toArray();
    ASSERT_EQ(points.size(), 5);
    // The table showed "1,234.500" as loaded, but what is sent has no thousands separator. The
    // inserted "0" leaves as "0.000", so cell texts are turned into numbers and written anew, not
    // passed on as they stand.
    EXPECT_EQ(points[0].toObject()["X"], QJsonValue("1234.500"));
    EXPECT_EQ(points[2].toObject(), (QJsonObject{{"X", "0.000"}, {"Y", "0.000"}}));
    const QJsonArray stored = dataOf(selected().second)["PointArray"].toArray();
    ASSERT_EQ(stored.size(), 5);
    EXPECT_EQ(stored[2].toObject(), (QJsonObject{{"X", "0.000"}, {"Y", "0.000"}}));

    // Without a current cell both buttons do nothing.
    QPointer<PropertyPanelBase> polyline = openByUser(4);
    ASSERT_FALSE(polyline.isNull());
    // An invalid index clears the current cell, which a freshly opened panel may already have.
    field<QTableView>(polyline, "pointsView")->setCurrentIndex(QModelIndex());
    press(polyline, "addPointBtn");
    press(polyline, "deletePointBtn");
    EXPECT_EQ(Points(polyline)->rowCount(), 4);
    press(polyline, "cancelBtn");

    // A polyline width shows its whole number and leaves as that.
    select(4);
    QJsonObject attributes = selected().second;
    QJsonObject data = dataOf(attributes);
    // The width is cut and not rounded: 12.7 shows as 12, not 13. The fraction is lost on OK even
    // though nobody touched the field, unlike the out-of-range values that other fields carry back
    // unchanged.
    data["LineWidth"] = "12.700";
    attributes["Data"] = data;
    std::unique_ptr<PropertyPanelBase> loaded(PropertyPanelBase::create(4));
    loaded->loadAttributes(attributes);
    EXPECT_EQ(Shown(loaded.get(), "Width"), 12);
    press(loaded.get(), "okBtn");
    ASSERT_TRUE(lastSent(log));
    EXPECT_EQ(dataOf(*lastSent(log))["LineWidth"], QJsonValue("12.000"));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(PropertyPanelTest, VertexListsRefuseCellsWithoutANumberAndTooFewVertices)
{
    QPointer<PropertyPanelBase> panel = openByUser(5);
    ASSERT_FALSE(panel.isNull());
    QStandardItemModel* model = Points(panel);
    auto* view = field<QTableView>(panel, "pointsView");
    const QJsonObject before = selected().second;
    QtMessageLog log;
    // Three ways for a cell to hold no number: plain letters, nothing at all, and a number with a
    // letter behind it. The last shows that a readable beginning isn't enough.
    for (const char* bad : {"abc", "", "1,2x"}) {
        SCOPED_TRACE(bad);
        model->item(1, 1)->setText(QString::fromUtf8(bad));
        press(panel, "okBtn");
        ASSERT_FALSE(boxes().empty());
        // The message counts rows from one, so model row 1 is reported as row 2. The offending row
        // is also selected in full, as selectedRows() lists a row only when all its columns are
        // selected.
        EXPECT_EQ(boxes().back(), "提示/第2行坐标不正确");
        EXPECT_EQ(view->selectionModel()->selectedRows(), QModelIndexList{model->index(1, 0)});
        EXPECT_TRUE(panel->isVisible());
    }
    // A valid number goes back into the cell first, so that the vertex count is the only thing
    // left to refuse. Two deletions then take the polygon from 4 vertices to 2.
    model->item(1, 1)->setText("7");
    view->setCurrentIndex(model->index(0, 0));
    press(panel, "deletePointBtn");
    press(panel, "deletePointBtn");
    ASSERT_EQ(model->rowCount(), 2);
    press(panel, "okBtn");
    EXPECT_EQ(boxes().back(), "提示/顶点数不足");
    EXPECT_TRUE(panel->isVisible());
    // The log has been open since before the first refusal, so this covers both kinds: the panel
    // turns the input down itself and the kernel never hears of it.
    EXPECT_EQ(sendCount(log), 0);
    EXPECT_EQ(selected().second, before);
    press(panel, "cancelBtn");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());

    // A polyline needs two vertices.
    QPointer<PropertyPanelBase> polyline = openByUser(4);
    ASSERT_FALSE(polyline.isNull());
    auto* lines = field<QTableView>(polyline, "pointsView");
    lines->setCurrentIndex(Points(polyline)->index(0, 0));
    // The cell is chosen once and the button pressed three times, so after each deletion a
    // remaining row has to become current. That leaves 4 - 3 = 1 vertex.
    for (int i = 0; i < 3; ++i)
        press(polyline, "deletePointBtn");
    ASSERT_EQ(Points(polyline)->rowCount(), 1);
    press(polyline, "okBtn");
    EXPECT_EQ(boxes().back(), "提示/顶点数不足");
    EXPECT_EQ(sendCount(log), 0);
    press(polyline, "cancelBtn");
}

TEST_F(PropertyPanelTest, AKernelRefusalIsReportedAndThePanelKeepsTheUsersValues)
{
    QPointer<PropertyPanelBase> panel = openByUser(7);
    ASSERT_FALSE(panel.isNull());
    SetNumber(panel, "radius", 45);
    // The shape goes away while the panel is open.
    ASSERT_EQ(data()->DeleteEntityFromCell(uint32_t(cell), handles[7]).first.EntityType, ENTITY_CIRCLE);
    QtMessageLog log;
    press(panel, "okBtn");
    // Unlike bad vertices, this input passes the panel's own checks and is sent once; the failure
    // comes from the kernel's answer.
    EXPECT_EQ(sendCount(log), 1);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"提示/修改失败"}));
    // If the refused OK had scheduled the panel for deletion, it would be destroyed here and the
    // next assert would fail.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(panel.isNull());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(Shown(panel, "radius"), 45);
    press(panel, "cancelBtn");
}

// A whole number typed into a length field ("12", no '.') is that many μm: the panel hands the
// kernel "12.000", which it takes, where the kernel refuses the bare "12". A length the kernel
// refuses (beyond the layout) is reported as 修改失败 and leaves the shape and the user's values.
TEST_F(PropertyPanelTest, AWholeNumberTypedIntoALengthIsTakenAndALengthTheKernelRefusesIsReported)
{
    // An empty expect marks a case the kernel must refuse. The loop tests the function object
    // itself to choose which outcome to check.
    const struct {
        const char* name;
        int kind;
        std::function<void(QWidget*)> type;
        std::function<void(QJsonObject&)> expect;  // null: refused
    } cases[] = {
        {"circle radius", 7, [](QWidget* p) { Type(p, "radius", "12"); }, [](QJsonObject& d) { d["Radius"] = "12.000"; }},
        {"polygon vertex", 5, [](QWidget* p) { Points(p)->item(0, 0)->setText("12"); },
         [](QJsonObject& d) {
             QJsonArray points = d["PointArray"].toArray();
             QJsonObject first = points[0].toObject();
             first["X"] = "12.000";
             points[0] = first;
             d["PointArray"] = points;
         }},
        {"annulus centre 3 m out", 8, [](QWidget* p) { Type(p, "centerX", "3000000"); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<PropertyPanelBase> panel = openByUser(c.kind);
        ASSERT_FALSE(panel.isNull());
        const QJsonObject before = selected().second;
        c.type(panel);
        press(panel, "okBtn");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Starts as the untouched snapshot and is changed only in the accepted cases. For the
        // refused one, the final comparison therefore demands that the shape is exactly as it was.
        QJsonObject expected = dataOf(before);
        if (c.expect) {
            c.expect(expected);
            EXPECT_TRUE(panel.isNull());
            EXPECT_TRUE(boxes().empty());
        } else {
            EXPECT_EQ(boxes(), (std::vector<std::string>{"提示/修改失败"}));
            ASSERT_FALSE(panel.isNull());
            EXPECT_TRUE(panel->isVisible());
            // The field holds the full 3,000,000 μm, so its own range didn't cut the number and
            // the refusal really concerns the value that was typed.
            EXPECT_EQ(Shown(panel, "centerX"), 3000000);
        }
        // A refused panel is still open and modal to the main window, so it has to be closed
        // before the test goes on.
        if (!panel.isNull())
            press(panel, "cancelBtn");
        const QJsonObject after = dataOf(selected().second);
        EXPECT_EQ(after, expected) << QJsonDocument(after).toJson().toStdString();
    }
}

TEST_F(PropertyPanelTest, GroupMovesSoThatTheChosenReferencePointLandsOnTheTypedPosition)
{
    // Without typed values the case presses OK on untouched fields. sent lists only the keys to be
    // checked, not all that is sent.
    struct GroupCase {
        bool centre;
        std::optional<std::pair<double, double>> typed;
        std::map<QString, QString> sent;
    };
    // The typed point minus the loaded reference point gives one shift for all three points. Lower
    // left from (10, 20) to (110, 20) is (100, 0), so the centre goes from (60, 45) to (160, 45).
    // Centre from (60, 45) to (0, 0) is (-60, -45), so the lower left becomes (-50, -25). With
    // nothing typed, the shift is zero for either reference point.
    const std::vector<GroupCase> cases = {
        {false, std::pair{110.0, 20.0},
         {{"LeftdownX", "110.000"}, {"LeftdownY", "20.000"}, {"CenterX", "160.000"}, {"CenterY", "45.000"},
          {"DesPointX", "100.000"}, {"DesPointY", "0.000"}}},
        {true, std::pair{0.0, 0.0},
         {{"CenterX", "0.000"}, {"CenterY", "0.000"}, {"LeftdownX", "-50.000"}, {"LeftdownY", "-25.000"},
          {"DesPointX", "-60.000"}, {"DesPointY", "-45.000"}}},
        {false, std::nullopt,
         {{"LeftdownX", "10.000"}, {"LeftdownY", "20.000"}, {"CenterX", "60.000"}, {"CenterY", "45.000"},
          {"DesPointX", "0.000"}, {"DesPointY", "0.000"}, {"Angle", "12.345"}, {"Dose", "1.005"}}},
        {true, std::nullopt, {{"CenterX", "60.000"}, {"LeftdownX", "10.000"}, {"DesPointY", "0.000"}}},
    };
    // The kernel's real text serves as the template, so the handle and cell name are genuine,
    // while the positions are replaced by round numbers that make the shifts easy to check. The
    // panels are filled directly, without the shell.
    select(11);
    QJsonObject attributes = selected().second;
    QJsonObject data = dataOf(attributes);
    for (auto [key, value] : std::map<QString, QString>{{"LeftdownX", "10.000"}, {"LeftdownY", "20.000"},
                                                        {"CenterX", "60.000"}, {"CenterY", "45.000"},
                                                        {"DesPointX", "0.000"}, {"DesPointY", "0.000"},
                                                        {"Angle", "12.345"}, {"Dose", "1.005"}})
        data[key] = value;
    attributes["Data"] = data;
    for (const GroupCase& c : cases) {
        std::unique_ptr<PropertyPanelBase> panel(PropertyPanelBase::create(11));
        panel->loadAttributes(attributes);
        // The lower left corner is the reference point a new panel starts with; choosing the
        // centre replaces both shown numbers.
        EXPECT_EQ(Shown(panel.get(), "dspinBox_x"), 10);
        EXPECT_EQ(Shown(panel.get(), "dspinBox_y"), 20);
        if (c.centre) {
            field<QRadioButton>(panel.get(), "radioBtn_centre")->click();
            EXPECT_EQ(Shown(panel.get(), "dspinBox_x"), 60);
            EXPECT_EQ(Shown(panel.get(), "dspinBox_y"), 45);
        }
        if (c.typed) {
            SetNumber(panel.get(), "dspinBox_x", c.typed->first);
            SetNumber(panel.get(), "dspinBox_y", c.typed->second);
        }
        QtMessageLog log;
        press(panel.get(), "btn_confirm");
        const std::optional<QJsonObject> sent = lastSent(log);
        ASSERT_TRUE(sent);
        const QJsonObject out = dataOf(*sent);
        for (const auto& [key, value] : c.sent)
            EXPECT_EQ(out[key].toString(), value) << key.toStdString();
        EXPECT_EQ(out["Handle"], data["Handle"]);
        EXPECT_EQ(out["InstanceCellName"], data["InstanceCellName"]);
    }

    // Switching the reference point drops typed values.
    std::unique_ptr<PropertyPanelBase> panel(PropertyPanelBase::create(11));
    panel->loadAttributes(attributes);
    // The 500 is typed for the lower left, so after the switch x must show the loaded centre, 60,
    // and not 500 or a shifted centre. Switching back drops the -7 in the same way.
    SetNumber(panel.get(), "dspinBox_x", 500);
    field<QRadioButton>(panel.get(), "radioBtn_centre")->click();
    EXPECT_EQ(Shown(panel.get(), "dspinBox_x"), 60);
    SetNumber(panel.get(), "dspinBox_y", -7);
    field<QRadioButton>(panel.get(), "radioBtn_leftDown")->click();
    EXPECT_EQ(Shown(panel.get(), "dspinBox_x"), 10);
    EXPECT_EQ(Shown(panel.get(), "dspinBox_y"), 20);
}

TEST_F(PropertyPanelTest, ValuesAFieldCannotShowTravelBackAsLoadedUnlessChanged)
{
    // loaded replaces the key's value in the kernel's text, shown is what the field makes of it,
    // and sent is what OK must hand back. typed is left out where the field stays untouched.
    struct LoadCase {
        int kind;
        const char* key;
        std::optional<QJsonValue> loaded;  // nullopt: the key is missing
        const char* field;
        double shown;
        QJsonValue sent;
        std::optional<double> typed = std::nullopt;
    };
    // An untouched field sends the loaded value, not the one it shows: 150,000 shows as 99999, yet
    // leaves as "150000.000". Once 12.5 is typed, that is sent instead. A missing key, a text
    // without a number, or a JSON number where a text belongs counts as zero, so the line width 12
    // shows 0 and leaves as "0.000".
    const std::vector<LoadCase> cases = {
        {6, "CenterPointX", QJsonValue("150,000.000"), "centerX", 99999.0, "150000.000"},
        {6, "CenterPointX", QJsonValue("150,000.000"), "centerX", 99999.0, "12.500", 12.5},
        {7, "Dose", QJsonValue("1.235"), "dose", 1.24, "1.235"},
        {7, "Dose", QJsonValue("1.235"), "dose", 1.24, "1.500", 1.5},
        {11, "Order", QJsonValue(150), "spinBox_order", 99, 150},
        {11, "Dose", QJsonValue("250.125"), "dspinBox_dose", 99.99, "250.125"},
        {7, "Radius", std::nullopt, "radius", 0, "0.000"},
        {7, "Order", std::nullopt, "order", 0, 0},
        {1, "X", QJsonValue("no number"), "sStartX", 0, "0.000"},
        {2, "LineWidth", QJsonValue(12), "Width", 0, "0.000"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " of kind " + std::to_string(c.kind));
        select(c.kind);
        QJsonObject attributes = selected().second;
        QJsonObject data = dataOf(attributes);
        if (c.loaded)
            data[c.key] = *c.loaded;
        else
            data.remove(c.key);
        attributes["Data"] = data;
        std::unique_ptr<PropertyPanelBase> panel(PropertyPanelBase::create(c.kind));
        panel->loadAttributes(attributes);
        EXPECT_DOUBLE_EQ(Shown(panel.get(), c.field), c.shown);
        if (c.typed)
            SetNumber(panel.get(), c.field, *c.typed);
        QtMessageLog log;
        press(panel.get(), c.kind == 11 ? "btn_confirm" : "okBtn");
        const std::optional<QJsonObject> sent = lastSent(log);
        ASSERT_TRUE(sent);
        // The comparison includes the JSON type: an order has to leave as a number, lengths and
        // doses as texts.
        EXPECT_EQ(dataOf(*sent)[c.key], c.sent);
        EXPECT_EQ(dataOf(*sent)["Handle"], data["Handle"]);
    }
}

TEST_F(PropertyPanelTest, ValueTextsAreReadAndWrittenTheSameUnderAGermanLocale)
{
    // German swaps the roles of comma and point, so a reader that followed the locale would take
    // "1,234.500" for something other than 1234.5. This sets the C library's locale, and the test
    // needs it to be installed.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    const QLocale previous;
    // Qt keeps a default locale of its own, apart from the C library's. It is switched before the
    // panels are created, because widgets take up the default at creation.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    select(1);
    QJsonObject attributes = selected().second;
    EXPECT_EQ(dataOf(attributes)["X"], QJsonValue("1,234.500"));
    std::unique_ptr<PropertyPanelBase> point(PropertyPanelBase::create(1));
    point->loadAttributes(attributes);
    EXPECT_EQ(Shown(point.get(), "sStartX"), 1234.5);
    EXPECT_EQ(Shown(point.get(), "xStartY"), -12345.678);
    SetNumber(point.get(), "xStartY", -12000.25);
    QtMessageLog log;
    press(point.get(), "okBtn");
    ASSERT_TRUE(lastSent(log));
    EXPECT_EQ(dataOf(*lastSent(log))["X"], QJsonValue("1234.500"));
    EXPECT_EQ(dataOf(*lastSent(log))["Y"], QJsonValue("-12000.250"));

    select(5);
    std::unique_ptr<PropertyPanelBase> polygon(PropertyPanelBase::create(5));
    polygon->loadAttributes(selected().second);
    // A user may type the thousands separator and fewer decimals. "-1,000.5" must be read as
    // -1000.5 and leave as "-1000.500", with a point as decimal sign despite the locale.
    Points(polygon.get())->item(3, 1)->setText("-1,000.5");
    press(polygon.get(), "okBtn");
    QLocale::setDefault(previous);
    ASSERT_TRUE(lastSent(log));
    const QJsonArray points = dataOf(*lastSent(log))["PointArray"].toArray();
    ASSERT_EQ(points.size(), 4);
    EXPECT_EQ(points[0].toObject()["X"], QJsonValue("1234.500"));
    EXPECT_EQ(points[3].toObject()["Y"], QJsonValue("-1000.500"));
    EXPECT_TRUE(boxes().empty());
}

}  // namespace paneltest
