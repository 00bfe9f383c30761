// The layer manager and the cell manager as the shell opens them over a drawing window: every
// button against the kernel's layers, cells and windows, and the drawing's pixels after the
// shell's repaint.
#include "../shell/DrawCommandsFixture.h"

#include "editor/CellLayerItem.h"
#include "entity/EntityHandleCounter.h"

#include <QCheckBox>
#include <QListWidget>

#include <set>

namespace drawtest {
namespace {

class LayerChunkManagerTest : public DrawCommandsTest {
protected:
    // Rectangles on layers 0, 2 and 5 in three separate places of the drawing.
    const std::vector<std::pair<uint32_t, QRect>> kShapes{
        {0, QRect(100, 100, 100, 100)}, {2, QRect(300, 100, 100, 100)}, {5, QRect(100, 300, 100, 100)}};

    CellTabWidget* drawingWithLayers()
    {
        CellTabWidget* canvas = newDrawing();
        if (!canvas)
            return nullptr;
        for (const auto& [layer, rect] : kShapes) {
            EXPECT_TRUE(facade()->ChangeLayerID(uint32_t(canvas->documentId()), layer));
            rectangle(canvas, rect.topLeft(), rect.bottomRight());
        }
        EXPECT_TRUE(facade()->ChangeLayerID(uint32_t(canvas->documentId()), 0));
        canvas->slotRepaint();
        return canvas;
    }
    static CTravineEntityOperationInterface* facade() { return CTravineEntityOperationInterface::GetInstance(); }

    template <typename T>
    T* opened(CellTabWidget* canvas) const
    {
        const auto found = canvas->parentWidget()->findChildren<T*>(Qt::FindDirectChildrenOnly);
        return found.size() == 1 ? found[0] : nullptr;
    }
    LayerManagerPanel* openLayers(CellTabWidget* canvas)
    {
        mgr->manageLayer();
        return opened<LayerManagerPanel>(canvas);
    }
    ChunkManagerWidget* openCells(CellTabWidget* canvas)
    {
        mgr->manageChunk();
        return opened<ChunkManagerWidget>(canvas);
    }
    static void click(QWidget* panel, const char* button)
    {
        auto* b = panel->findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_NE(b, nullptr) << button;
        b->click();
    }

    static std::vector<uint32_t> listed(LayerManagerPanel* panel)
    {
        std::vector<uint32_t> ids;
        for (CellLayerItem* row : panel->rows())
            ids.push_back(row->layerInfo().LayerID);
        return ids;
    }
    std::vector<uint32_t> kernelLayers(CellTabWidget* canvas) const
    {
        std::set<uint32_t> ids;
        for (const auto& e : entities(canvas))
            ids.insert(uint32_t(e->LayerID));
        return {ids.begin(), ids.end()};
    }
    static std::vector<int> selected(LayerManagerPanel* panel)
    {
        std::vector<int> out;
        const auto rows = panel->rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->isSelected())
                out.push_back(int(i));
        return out;
    }
    static void select(LayerManagerPanel* panel, const std::vector<int>& which)
    {
        const auto rows = panel->rows();
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i]->uncheckSelect();
        for (int i : which)
            rows[size_t(i)]->checkSelect();
    }
    static QColor layerColour(uint32_t id)
    {
        const uint32_t c = CSystemConfig::GetInstance()->GetLayerColorSetting()->LayerFillColor[id];
        return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
    }
    // Pixels inside the rectangle of the drawing filled with the layer's colour, which the
    // drawing lays half-transparent over the white background.
    static int colourIn(CellTabWidget* canvas, QRect rect, uint32_t layer)
    {
        QCoreApplication::processEvents();
        const QImage image = picture(canvas);
        const QColor c = layerColour(layer);
        auto near = [](int got, int full) { return std::abs(got - (full + 255) / 2) <= 2; };
        int n = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QRgb p = image.pixel(x, y);
                n += near(qRed(p), c.red()) && near(qGreen(p), c.green()) && near(qBlue(p), c.blue());
            }
        return n;
    }
    std::vector<std::string> boxTexts() const { return boxes(); }
};

TEST_F(LayerChunkManagerTest, PanelListsTheCellsLayersWithTitleSwatchAndSwitch)
{
    CellTabWidget* canvas = drawingWithLayers();
    ASSERT_NE(canvas, nullptr);
    for (const auto& [layer, rect] : kShapes)
        EXPECT_GT(colourIn(canvas, rect, layer), 0) << layer;
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isWindow());
    EXPECT_EQ(panel->windowTitle(),
              QStringLiteral("图层管理-Operation:%1 Cell:%2").arg(canvas->documentId()).arg(canvas->cellHandle()));
    EXPECT_EQ(panel->findChild<QLineEdit*>("lineEditCurrentLayer")->text(), "Layer0");
    EXPECT_EQ(listed(panel), (std::vector<uint32_t>{0, 2, 5}));
    for (CellLayerItem* row : panel->rows()) {
        const uint32_t id = row->layerInfo().LayerID;
        auto* swatch = row->findChild<QLabel*>("labelColor");
        ASSERT_NE(swatch, nullptr);
        const QImage image = swatch->grab().toImage();
        EXPECT_EQ(QColor(image.pixel(5, 5)), layerColour(id)) << id;
        EXPECT_FALSE(row->findChild<QLabel*>("labelName")->text().isEmpty());
        EXPECT_TRUE(row->findChild<QCheckBox*>("checkBoxShow")->isChecked());
        EXPECT_FALSE(row->isSelected());
    }
    // The switch images are real pictures.
    EXPECT_FALSE(QPixmap(":/icon/res/icon/on.png").isNull());
    EXPECT_FALSE(QPixmap(":/icon/res/icon/off.png").isNull());
}

TEST_F(LayerChunkManagerTest, LayerSelectAllAndInverseSelection)
{
    CellTabWidget* canvas = drawingWithLayers();
    ASSERT_NE(canvas, nullptr);
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    const struct { const char* button; std::vector<int> before, after; } cases[] = {
        {"InverseSelectBtn", {}, {}},
        {"InverseSelectBtn", {0, 2}, {1}},
        {"InverseSelectBtn", {1}, {0, 2}},
        {"SelectAllBtn", {0}, {}},
        {"SelectAllBtn", {0, 1, 2}, {}},
        {"SelectAllBtn", {2}, {0, 1, 2}},
        {"SelectAllBtn", {}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        select(panel, c.before);
        click(panel, c.button);
        EXPECT_EQ(selected(panel), c.after) << c.button << " from " << c.before.size();
    }
}

TEST_F(LayerChunkManagerTest, ShowHideBySwitchAndButtonReachTheDrawing)
{
    CellTabWidget* canvas = drawingWithLayers();
    ASSERT_NE(canvas, nullptr);
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    QSignalSpy changed(panel, &LayerManagerPanel::sigLayerChanged);
    const QRect layer2 = kShapes[1].second;

    // The row switch hides layer 2 at once without rebuilding the list.
    CellLayerItem* row = panel->rows()[1];
    const int repaints = canvas->repaintCount();
    row->findChild<QCheckBox*>("checkBoxShow")->setChecked(false);
    EXPECT_EQ(panel->rows()[1], row);
    EXPECT_FALSE(row->layerInfo().IsShow);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toString(), "show");
    EXPECT_GT(canvas->repaintCount(), repaints);
    EXPECT_EQ(colourIn(canvas, layer2, 2), 0);
    EXPECT_GT(colourIn(canvas, kShapes[0].second, 0), 0);

    // The button toggles each selected layer: 2 back on, 5 off.
    select(panel, {1, 2});
    click(panel, "ShowBtn");
    EXPECT_EQ(changed.count(), 2);
    EXPECT_GT(colourIn(canvas, layer2, 2), 0);
    EXPECT_EQ(colourIn(canvas, kShapes[2].second, 5), 0);
    ASSERT_EQ(listed(panel), (std::vector<uint32_t>{0, 2, 5}));
    EXPECT_TRUE(panel->rows()[1]->layerInfo().IsShow);
    EXPECT_FALSE(panel->rows()[2]->layerInfo().IsShow);
    EXPECT_TRUE(selected(panel).empty());  // the refresh rebuilt the rows
    EXPECT_EQ(kernelLayers(canvas), (std::vector<uint32_t>{0, 2, 5}));  // hiding keeps the shapes
}

TEST_F(LayerChunkManagerTest, DeleteSetCurrentAndNewLayer)
{
    CellTabWidget* canvas = drawingWithLayers();
    ASSERT_NE(canvas, nullptr);
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    auto* current = panel->findChild<QLineEdit*>("lineEditCurrentLayer");

    // Nothing selected: the buttons change nothing.
    QSignalSpy changed(panel, &LayerManagerPanel::sigLayerChanged);
    for (const char* b : {"DeleteBtn", "ShowBtn", "SetCurrentLayerBtn"})
        click(panel, b);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(listed(panel), (std::vector<uint32_t>{0, 2, 5}));

    // Set current with rows 2 and 3 selected: the first of them wins.
    select(panel, {1, 2});
    click(panel, "SetCurrentLayerBtn");
    EXPECT_EQ(current->text(), "Layer2");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toString(), "changeLayerId");

    // Deleting the current layer 2 removes its shapes and falls back to layer 0.
    select(panel, {1});
    click(panel, "DeleteBtn");
    EXPECT_EQ(listed(panel), (std::vector<uint32_t>{0, 5}));
    EXPECT_EQ(kernelLayers(canvas), (std::vector<uint32_t>{0, 5}));
    EXPECT_EQ(current->text(), "Layer0");
    EXPECT_EQ(colourIn(canvas, kShapes[1].second, 2), 0);
    EXPECT_GT(colourIn(canvas, kShapes[2].second, 5), 0);

    // A new layer is the lowest unused id; it is listed only once a shape lies on it.
    click(panel, "NewBtn");
    EXPECT_EQ(current->text(), "Layer1");
    EXPECT_EQ(listed(panel), (std::vector<uint32_t>{0, 5}));
}

TEST_F(LayerChunkManagerTest, NewLayerOnACellWithShapesOnLayerZeroOnly)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {200, 200});
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    click(panel, "NewBtn");
    EXPECT_EQ(panel->findChild<QLineEdit*>("lineEditCurrentLayer")->text(), "Layer1");
    EXPECT_EQ(listed(panel), (std::vector<uint32_t>{0}));
}

TEST_F(LayerChunkManagerTest, NewLayerWithAllSixtyFourInUseChangesNothing)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    for (uint32_t id = 0; id < 64; ++id) {
        ASSERT_TRUE(facade()->ChangeLayerID(uint32_t(canvas->documentId()), id));
        const int x = 20 + int(id % 8) * 30, y = 20 + int(id / 8) * 30;
        rectangle(canvas, {x, y}, {x + 10, y + 10});
    }
    ASSERT_TRUE(facade()->ChangeLayerID(uint32_t(canvas->documentId()), 7));
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(listed(panel).size(), 64u);
    click(panel, "NewBtn");
    EXPECT_EQ(panel->findChild<QLineEdit*>("lineEditCurrentLayer")->text(), "Layer7");
    EXPECT_EQ(listed(panel).size(), 64u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->kernelLog().find("GetAvailableLayerID Failed") != std::string::npos; },
                                kWaitMs));
}

TEST_F(LayerChunkManagerTest, MergeAsksForTheDestinationAndRecolours)
{
    CellTabWidget* canvas = drawingWithLayers();
    ASSERT_NE(canvas, nullptr);
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    std::optional<int> destination;
    std::vector<PromptRequest> inputs;
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind != PromptKind::IntInput)
            return std::nullopt;
        inputs.push_back(r);
        return destination ? PromptAnswer::Number(*destination) : PromptAnswer::Cancel();
    };
    QSignalSpy changed(panel, &LayerManagerPanel::sigLayerChanged);
    const struct { std::vector<int> rows; std::optional<int> destination; const char* box; } refused[] = {
        {{}, 0, "提示/请选择要合并的图层"},
        {{1}, 0, "提示/合并失败!"},
        {{1, 2}, std::nullopt, nullptr},
    };
    for (const auto& c : refused) {
        const size_t before = boxTexts().size();
        select(panel, c.rows);
        destination = c.destination;
        click(panel, "MergeBtn");
        const auto now = boxTexts();
        if (c.box) {
            ASSERT_EQ(now.size(), before + 1);
            EXPECT_EQ(now.back(), c.box);
        } else {
            EXPECT_EQ(now.size(), before);
        }
        EXPECT_EQ(kernelLayers(canvas), (std::vector<uint32_t>{0, 2, 5}));
        EXPECT_EQ(listed(panel), (std::vector<uint32_t>{0, 2, 5}));
    }
    EXPECT_EQ(changed.count(), 0);
    ASSERT_EQ(inputs.size(), 2u);  // not asked with nothing selected
    EXPECT_EQ(inputs[0].title, "目的图层");
    EXPECT_EQ(inputs[0].caption, "图层ID(0~63)");
    EXPECT_EQ(inputs[0].intValue, 0);
    EXPECT_EQ(inputs[0].intMin, 0);
    EXPECT_EQ(inputs[0].intMax, 63);

    // Layers 2 and 5 into layer 0: one layer left, drawn in layer 0's colour.
    select(panel, {1, 2});
    destination = 0;
    click(panel, "MergeBtn");
    EXPECT_EQ(listed(panel), (std::vector<uint32_t>{0}));
    EXPECT_EQ(kernelLayers(canvas), (std::vector<uint32_t>{0}));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toString(), "merge");
    EXPECT_EQ(colourIn(canvas, kShapes[1].second, 2), 0);
    EXPECT_GT(colourIn(canvas, kShapes[1].second, 0), 0);
    EXPECT_GT(colourIn(canvas, kShapes[2].second, 0), 0);
}

// A layer delete or merge reaches the cells the drawn cell places, each with its own undo: the
// panel names those other cells, so the operator knows where else to undo.
TEST_F(LayerChunkManagerTest, DeleteAndMergeNameTheOtherCellsTheyChanged)
{
    CellTabWidget* canvas = drawingWithLayers();
    ASSERT_NE(canvas, nullptr);
    CEntityDataMgr* data =
        CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(canvas->documentId()))->GetEntityDataMgr();
    uint32_t placed = 0;
    std::string placedName;
    ASSERT_TRUE(data->CreateCell(placed, placedName));
    for (int32_t layer : {2, 5}) {
        auto shape = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), layer);
        shape->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        ASSERT_TRUE(data->AddEntityToCell(placed, std::move(shape)));
    }
    auto reference = std::make_unique<STRUCT_INSTANCE>();
    reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    reference->CellHandle = placed;
    ASSERT_TRUE(data->AddEntityToCell(uint32_t(canvas->cellHandle()), std::move(reference)));
    LayerManagerPanel* panel = openLayers(canvas);
    ASSERT_NE(panel, nullptr);
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind == PromptKind::IntInput)
            return PromptAnswer::Number(0);
        return std::nullopt;
    };
    const std::string told = "提示/另有1个单元被修改：" + placedName;

    select(panel, {1});  // layer 2
    click(panel, "DeleteBtn");
    ASSERT_FALSE(boxTexts().empty());
    EXPECT_EQ(boxTexts().back(), told);
    EXPECT_EQ(data->GetCellByHandle(placed)->EntityList.size(), 1u);
    const size_t afterDelete = boxTexts().size();

    select(panel, {0, 1});  // layers 0 and 5, into layer 0
    click(panel, "MergeBtn");
    ASSERT_EQ(boxTexts().size(), afterDelete + 1);
    EXPECT_EQ(boxTexts().back(), told);
    EXPECT_EQ(data->GetCellByHandle(placed)->EntityList.front()->LayerID, 0);
}

TEST_F(LayerChunkManagerTest, LayerPanelOfADocumentClosedElsewhere)
{
    CellTabWidget* canvas = drawingWithLayers();
    ASSERT_NE(canvas, nullptr);
    const int document = canvas->documentId();
    auto panel = std::make_unique<LayerManagerPanel>(document, canvas->cellHandle());
    ASSERT_EQ(listed(panel.get()).size(), 3u);
    onPrompt = [](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind == PromptKind::IntInput)
            return PromptAnswer::Number(0);
        return std::nullopt;
    };
    mgr->closeEntityOperationObject(document);
    QCoreApplication::processEvents();
    ASSERT_EQ(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(document)), nullptr);

    select(panel.get(), {0, 1});
    click(panel.get(), "MergeBtn");
    EXPECT_EQ(boxes().back(), "提示/合并失败!");
    EXPECT_EQ(listed(panel.get()).size(), 3u);
    for (const char* b : {"DeleteBtn", "ShowBtn", "SetCurrentLayerBtn", "NewBtn"}) {
        select(panel.get(), {0, 1});
        click(panel.get(), b);
        EXPECT_EQ(listed(panel.get()).size(), 3u) << b;
    }
    click(panel.get(), "RefreshBtn");
    EXPECT_TRUE(listed(panel.get()).empty());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return host->kernelLog().find("CTravineEntityOperationInterface::MergeLayer") != std::string::npos; },
        kWaitMs));
}

// ---- cell manager ----

class ChunkManagerTest : public LayerChunkManagerTest {
protected:
    static QListWidget* list(ChunkManagerWidget* m) { return m->findChild<QListWidget*>("listWidget"); }
    static QStringList rowTexts(ChunkManagerWidget* m)
    {
        QStringList out;
        for (int r = 0; r < list(m)->count(); ++r)
            out << list(m)->item(r)->text();
        return out;
    }
    static void check(ChunkManagerWidget* m, const std::vector<int>& rows)
    {
        for (int r = 0; r < list(m)->count(); ++r)
            list(m)->item(r)->setCheckState(Qt::Unchecked);
        for (int r : rows)
            if (r < list(m)->count())
                list(m)->item(r)->setCheckState(Qt::Checked);
    }
    static std::vector<int> checked(ChunkManagerWidget* m)
    {
        std::vector<int> out;
        for (int r = 0; r < list(m)->count(); ++r)
            if (list(m)->item(r)->checkState() == Qt::Checked)
                out.push_back(r);
        return out;
    }
    std::vector<std::string> kernelCells(int document) const
    {
        std::vector<STRUCT_CELL_UI_INFO> cells;
        facade()->GetAllCellInfo(uint32_t(document), cells);
        std::vector<std::string> names;
        for (const auto& c : cells)
            names.push_back(c.CellName);
        return names;
    }
    int drawWindows() const
    {
        int n = 0;
        for (QMdiSubWindow* w : window->mdiArea()->subWindowList())
            n += w->findChild<CellTabWidget*>() != nullptr;
        return n;
    }
    // A document with cells Cell1 (shown in the drawing) and Cell3 only.
    CellTabWidget* drawingWithCells1And3()
    {
        CellTabWidget* canvas = newDrawing();
        if (!canvas)
            return nullptr;
        const auto document = uint32_t(canvas->documentId());
        uint32_t h2 = 0, h3 = 0;
        std::string n2, n3;
        EXPECT_TRUE(facade()->CreateCell(document, h2, n2));
        EXPECT_TRUE(facade()->CreateCell(document, h3, n3));
        EXPECT_EQ(n3, "Cell3");
        EXPECT_TRUE(facade()->DeleteCell(document, h2, true));
        EXPECT_EQ(kernelCells(canvas->documentId()), (std::vector<std::string>{"Cell1", "Cell3"}));
        return canvas;
    }
};

TEST_F(ChunkManagerTest, NewCellTakesTheLowestFreeNumberWithoutAWindow)
{
    CellTabWidget* canvas = drawingWithCells1And3();
    ASSERT_NE(canvas, nullptr);
    ChunkManagerWidget* m = openCells(canvas);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->windowTitle(), "图块管理");
    EXPECT_EQ(m->findChild<QLabel*>("title")->text(), QStringLiteral("Operation:%1").arg(canvas->documentId()));
    EXPECT_EQ(rowTexts(m), QStringList({"Cell:Cell1", "Cell:Cell3"}));
    const int windows = drawWindows();
    click(m, "NewChunkBtn");
    EXPECT_TRUE(rowTexts(m).contains("Cell:Cell2"));
    EXPECT_EQ(rowTexts(m).size(), 3);
    EXPECT_EQ(drawWindows(), windows);
}

TEST_F(ChunkManagerTest, SelectAllAndInverseSelection)
{
    CellTabWidget* canvas = drawingWithCells1And3();
    ASSERT_NE(canvas, nullptr);
    ChunkManagerWidget* m = openCells(canvas);
    ASSERT_NE(m, nullptr);
    click(m, "NewChunkBtn");
    ASSERT_EQ(list(m)->count(), 3);
    const struct { const char* button; std::vector<int> before, after; } cases[] = {
        {"InverseSelectBtn", {}, {}},         {"InverseSelectBtn", {0, 2}, {1}},
        {"SelectAllBtn", {0}, {}},            {"SelectAllBtn", {1}, {0, 1, 2}},
        {"SelectAllBtn", {}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        check(m, c.before);
        click(m, c.button);
        EXPECT_EQ(checked(m), c.after) << c.button;
    }
}

TEST_F(ChunkManagerTest, RenameOnlyTheFirstCheckedRow)
{
    CellTabWidget* canvas = drawingWithCells1And3();
    ASSERT_NE(canvas, nullptr);
    ChunkManagerWidget* m = openCells(canvas);
    ASSERT_NE(m, nullptr);
    std::optional<QString> answer;
    int asked = 0;
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind != PromptKind::TextInput)
            return std::nullopt;
        ++asked;
        EXPECT_EQ(r.title, "修改图块名称");
        EXPECT_EQ(r.caption, "新名称:");
        return answer ? PromptAnswer::Text(*answer) : PromptAnswer::Cancel();
    };
    const struct { std::vector<int> rows; std::optional<QString> text; int asks; QStringList after; } cases[] = {
        {{1}, QString("X"), 0, {"Cell:Cell1", "Cell:Cell3"}},
        {{0}, std::nullopt, 1, {"Cell:Cell1", "Cell:Cell3"}},
        {{0}, QString(""), 1, {"Cell:Cell1", "Cell:Cell3"}},
        {{0}, QString("Cell3"), 1, {"Cell:Cell1", "Cell:Cell3"}},  // refused by the kernel
        {{0, 1}, QString("顶层 A"), 1, {"Cell:顶层 A", "Cell:Cell3"}},
    };
    for (const auto& c : cases) {
        check(m, c.rows);
        answer = c.text;
        asked = 0;
        click(m, "RenameBtn");
        EXPECT_EQ(asked, c.asks);
        EXPECT_EQ(rowTexts(m), c.after) << (c.text ? c.text->toStdString() : "cancel");
    }
    EXPECT_EQ(kernelCells(canvas->documentId()), (std::vector<std::string>{"顶层 A", "Cell3"}));
    // A cancelled or empty rename keeps the check marks: no refresh.
    check(m, {0});
    answer = QString();
    click(m, "RenameBtn");
    EXPECT_EQ(checked(m), (std::vector<int>{0}));
}

TEST_F(ChunkManagerTest, OpenCloseAndDeleteWindowsOfCheckedCells)
{
    CellTabWidget* canvas = drawingWithCells1And3();
    ASSERT_NE(canvas, nullptr);
    const int document = canvas->documentId();
    // A second manager without parent survives the windows it closes.
    auto m = std::make_unique<ChunkManagerWidget>(uint32_t(document));
    click(m.get(), "NewChunkBtn");  // Cell1, Cell2, Cell3
    ASSERT_EQ(list(m.get())->count(), 3);
    EXPECT_EQ(drawWindows(), 1);

    check(m.get(), {1, 2});
    click(m.get(), "OpenChunkBtn");
    click(m.get(), "OpenChunkBtn");
    EXPECT_EQ(drawWindows(), 3);  // one window per cell, never two
    EXPECT_EQ(checked(m.get()), (std::vector<int>{1, 2}));

    check(m.get(), {1});
    click(m.get(), "CloseChunkBtn");
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawWindows() == 2; }, kWaitMs));
    EXPECT_EQ(rowTexts(m.get()).size(), 3);  // the cell stays
    EXPECT_EQ(kernelCells(document).size(), 3u);

    check(m.get(), {2});
    click(m.get(), "DeleteChunkBtn");
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawWindows() == 1; }, kWaitMs));
    EXPECT_EQ(rowTexts(m.get()), QStringList({"Cell:Cell1", "Cell:Cell3"}));
    EXPECT_EQ(kernelCells(document), (std::vector<std::string>{"Cell1", "Cell3"}));

    // Closing the last window closes the document.
    check(m.get(), {0});
    click(m.get(), "CloseChunkBtn");
    EXPECT_TRUE(QTest::qWaitFor([&] { return mgr->objects().count(document) == 0; }, kWaitMs));
    EXPECT_EQ(drawWindows(), 0);
    EXPECT_EQ(rowTexts(m.get()).size(), 2);
}

TEST_F(ChunkManagerTest, ButtonsOfADocumentClosedElsewhere)
{
    CellTabWidget* canvas = drawingWithCells1And3();
    ASSERT_NE(canvas, nullptr);
    const int document = canvas->documentId();
    auto m = std::make_unique<ChunkManagerWidget>(uint32_t(document));
    onPrompt = [](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind == PromptKind::TextInput)
            return PromptAnswer::Text("New");
        return std::nullopt;
    };
    mgr->closeEntityOperationObject(document);
    QCoreApplication::processEvents();
    const QStringList before = rowTexts(m.get());
    for (const char* b : {"NewChunkBtn", "OpenChunkBtn", "CloseChunkBtn"}) {
        check(m.get(), {0, 1});
        click(m.get(), b);
        EXPECT_EQ(rowTexts(m.get()), before) << b;
    }
    EXPECT_EQ(drawWindows(), 0);
    for (const char* b : {"RenameBtn", "DeleteChunkBtn"}) {
        check(m.get(), {0, 1});
        click(m.get(), b);
        EXPECT_TRUE(rowTexts(m.get()).isEmpty() || rowTexts(m.get()) == before) << b;
    }
    EXPECT_EQ(drawWindows(), 0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return host->kernelLog().find("CTravineEntityOperationInterface::CreateCell") != std::string::npos; },
        kWaitMs));
}

TEST_F(ChunkManagerTest, ClosingOrDeletingItsOwnWindowsCellFinishesTheClick)
{
    const struct { const char* button; bool cellsStay; } cases[] = {{"CloseChunkBtn", true}, {"DeleteChunkBtn", false}};
    for (const auto& c : cases) {
        CellTabWidget* canvas = drawingWithCells1And3();
        ASSERT_NE(canvas, nullptr);
        const int document = canvas->documentId();
        QPointer<ChunkManagerWidget> m = openCells(canvas);
        ASSERT_TRUE(m);
        check(m, {0, 1});
        click(m, "OpenChunkBtn");
        ASSERT_EQ(drawWindows(), 2);
        click(m, c.button);  // row 0 is the manager's own drawing
        EXPECT_TRUE(QTest::qWaitFor([&] { return !m; }, kWaitMs)) << c.button;
        EXPECT_TRUE(QTest::qWaitFor([&] { return drawWindows() == 0; }, kWaitMs)) << c.button;
        if (c.cellsStay) {
            EXPECT_EQ(mgr->objects().count(document), 0u);  // its last window closed the document
        } else {
            EXPECT_TRUE(kernelCells(document).empty()) << c.button;
            mgr->closeEntityOperationObject(document);
        }
        QCoreApplication::processEvents();
    }
}

}  // namespace
}  // namespace drawtest
