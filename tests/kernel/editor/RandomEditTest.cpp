// Long random edit sequences through the selection and the data manager of two documents, as a
// user could make them (add, delete, move, group, ungroup, reference, array copy, cut and paste,
// copy and paste through the clipboard within and between the documents, rename, layer delete and merge, attribute texts typed right and
// wrong, undo, redo, cells made and deleted, save and reopen), with each document checked after
// every step: handles unique in each cell, names unique among the cells, every reference placing
// an existing cell under that cell's name, every value one the layout can hold, a refused text
// leaving its cell as it was, an undo followed by a redo giving back the entity count it started
// from, and a saved project reopening to the same cells entity by entity. Beside the documents runs a
// model of each cell's history (started again at every reopen, whose file half the time holds
// shapes with another's handle, handle 0 or none, as scripts write them: each must open with a
// handle of its own, said per cell): every action that changes a cell is one step of it, an action
// that changes nothing (an empty move, rotation, scale or array copy) none, and every undo and
// redo must show exactly the state the model holds. Picture imports (one edit of many shapes)
// and mark insertions (one step with the cells they bring, the clipboard left as it was) are
// among the actions. Fixed seeds: a failure names its seed and step and repeats.
#include "EditorTestSupport.h"

#include "editor/CopyBoardAcrossCell.h"
#include "editor/EntityDisplay.h"
#include "editor/Selection.h"
#include "entity/CellListJson.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "files/TRVDataFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

using namespace Travine;
using namespace travine::test;

namespace {


std::string CellText(const STRUCT_CELL& cell)
{
    auto bare = CloneCellWithoutHistory(cell);
    std::string text;
    CCellWrite().SaveCellInfoToString(bare.get(), text);
    return text;
}

// A cell as its history holds it, as far as the user sees it: references by the handle of their
// cell (their names follow the cells), the count of references to it aside; references to cells
// not in exists aside (an undo drops them).
std::string SeenText(const STRUCT_CELL& cell, const std::function<bool(uint32_t)>& exists)
{
    auto bare = CloneCellWithoutHistory(cell);
    bare->InstanceCount = 0;
    std::erase_if(bare->EntityList, [&](const auto& e) {
        return e->EntityType == ENTITY_INSTANCE && !exists(static_cast<const STRUCT_INSTANCE&>(*e).CellHandle);
    });
    for (auto& e : bare->EntityList)
        if (e->EntityType == ENTITY_INSTANCE)
            static_cast<STRUCT_INSTANCE&>(*e).InstanceName.clear();
    std::string text;
    CCellWrite().SaveCellInfoToString(bare.get(), text);
    return text;
}

// The history each cell of a document should have: texts of what the user saw after each step,
// newest first (at most 11), and the undone ones.
class HistoryModel {
public:
    // Notes what every cell of the document holds now: a cell that changed took one step.
    void Observe(const CEntityDataMgr& data)
    {
        const auto exists = Exists(data);
        data.ForEachCell([&](const STRUCT_CELL& cell) {
            const std::string text = SeenText(cell, exists);
            auto& h = m_cells[cell.Handle];
            if (!h.undo.empty() && h.undo.front() == text)
                return;
            h.undo.push_front(text);
            while (h.undo.size() > 11)
                h.undo.pop_back();
            h.redo.clear();
        });
    }
    // Every history starts again at what the cells hold (a save and reopen).
    void Restart(const CEntityDataMgr& data)
    {
        m_cells.clear();
        Observe(data);
    }
    // An undo (or redo) of the cell: what the document must show, or why it did not.
    std::string Step(CEntityDataMgr& data, uint32_t cell, bool undo)
    {
        auto& h = m_cells[cell];
        const bool can = undo ? h.undo.size() > 1 : !h.redo.empty();
        if (can != (undo ? data.IsCellCanUndo(cell) : data.IsCellCanRedo(cell)))
            return std::string(undo ? "undo" : "redo") + " of cell " + std::to_string(cell) + " possible: " +
                   (can ? "model yes, document no" : "model no, document yes") + "; ";
        if (!can)
            return {};
        const auto before = data.CopyCellWithoutHistory(cell);
        if ((undo ? data.CellUndo(cell) : data.CellRedo(cell)) != 1) {
            // Refused (a name taken since): nothing changed.
            const auto after = data.CopyCellWithoutHistory(cell);
            return after && CellText(*after) == CellText(*before) ? std::string() : "a refused step changed the cell; ";
        }
        if (undo) {
            h.redo.push_front(h.undo.front());
            h.undo.pop_front();
        } else {
            h.undo.push_front(h.redo.front());
            h.redo.pop_front();
        }
        const auto shown = data.CopyCellWithoutHistory(cell);
        const auto exists = Exists(data);
        const std::string now = shown ? SeenText(*shown, exists) : std::string();
        // The model's text, with references to cells deleted since left out as the undo does.
        auto expected = CCellRead().LoadCellInfoFromString(h.undo.front());
        const std::string want = expected ? SeenText(*expected, exists) : std::string();
        if (now != want)
            return std::string(undo ? "undo" : "redo") + " of cell " + std::to_string(cell) + " showed " + now +
                   " for " + want + "; ";
        h.undo.front() = now;
        return {};
    }

private:
    static std::function<bool(uint32_t)> Exists(const CEntityDataMgr& data)
    {
        auto handles = std::make_shared<std::unordered_set<uint32_t>>();
        data.ForEachCell([&](const STRUCT_CELL& c) { handles->insert(c.Handle); });
        return [handles](uint32_t h) { return handles->count(h) != 0; };
    }
    struct History {
        std::deque<std::string> undo, redo;
    };
    std::unordered_map<uint32_t, History> m_cells;
};

// One open document with a view of one of its cells.
struct Document {
    explicit Document(uint32_t id) : display(id, &trans, &workAreas, &layers, &data) {}

    CEntityDataMgr data;
    CLayerTable layers;
    CWorkAreaInfo workAreas;
    CCoordinateTrans trans;
    CEntityDisplay display;
    CSelection selection;
    HistoryModel model;
};

class RandomEditDriver {
public:
    RandomEditDriver(uint32_t seed, const std::filesystem::path& folder)
        : m_random(seed), m_surface(200, 200), m_projectPath((folder / ("seed" + std::to_string(seed) + ".trv")).string())
    {
        CopyBoardAcrossCell::GetInstance()->Clear();  // each seed starts as the program does
        for (Document* doc : {&m_first, &m_second}) {
            m_doc = doc;
            for (int i = 0; i < 3; ++i)
                NewCell();
            doc->display.SetCellHandle(Cells().front());
            doc->model.Observe(doc->data);
        }
        m_doc = &m_first;
    }

    // One random step; its name, for the failure message.
    std::string Step()
    {
        m_refusal.clear();
        m_history.clear();
        std::string name = Act();
        Observe();
        return name;
    }

    // Every cell of the document in front as the model sees it after an action.
    void Observe() { m_doc->model.Observe(m_doc->data); }
    // An undo or redo of the cell in view, checked against the model.
    bool Undo(bool undo = true)
    {
        m_doc->selection.ResetHandleList();
        const std::string problem = m_doc->model.Step(m_doc->data, View(), undo);
        m_history += problem;
        return problem.empty();
    }

    std::string Act()
    {
        const uint32_t cell = View();
        const size_t count = Handles(cell).size();
        switch (Pick(count > 150 ? 5 : 22)) {
        case 0: case 1: case 2: case 3: case 4:
            if (count > 150)
                return Delete();
            return AddShape();
        case 5: return Delete();
        case 6: return Move();
        case 7: return Group();
        case 8: return Ungroup();
        case 9: return Reference();
        case 10: return count < 60 ? ArrayCopy() : Delete();
        case 11: return CutAndPaste();
        case 12: return Pick(2) == 0 ? CopyToBoard() : PasteBoard();
        case 13: return Rename();
        case 14: return Layers();
        case 15: return AttributeText();
        case 16: return Pick(8) == 0 ? SaveAndReopen() : Other();
        case 17: return FarTransform();
        case 18: return Pick(2) == 0 ? PasteAsGroup() : InsertMark();
        case 19: return ImportPicture();
        case 20: return EmptyAction();
        default: return Other();
        }
    }

    // Empty when both documents are whole; otherwise what is wrong.
    std::string Check() const
    {
        std::ostringstream problems;
        for (const Document* doc : {&m_first, &m_second}) {
            std::set<std::string> names;
            std::map<uint32_t, std::string> cellNames;
            std::vector<std::tuple<uint32_t, uint32_t, std::string>> references;  // holder, target, name
            doc->data.ForEachCell([&](const STRUCT_CELL& cell) {
                if (!names.insert(cell.CellName).second)
                    problems << "cell name " << cell.CellName << " twice; ";
                cellNames[cell.Handle] = cell.CellName;
                std::unordered_set<uint32_t> handles;
                for (const auto& e : cell.EntityList) {
                    if (!handles.insert(e->Handle).second)
                        problems << "handle " << e->Handle << " twice in cell " << cell.Handle << "; ";
                    if (const char* field = FindInvalidField(*e))
                        problems << "entity " << e->Handle << " holds " << field << "; ";
                    if (e->EntityType == ENTITY_INSTANCE) {
                        const auto& instance = static_cast<const STRUCT_INSTANCE&>(*e);
                        references.emplace_back(cell.Handle, instance.CellHandle, instance.InstanceName);
                    }
                }
            });
            // What every cell places stays within what the layout holds.
            for (const auto& [handle, name] : cellNames)
                if (!IsWithinLayout(doc->data.GetCellExtent(handle)))
                    problems << "cell " << name << " reaches beyond the layout; ";
            for (const auto& [holder, target, name] : references) {
                const auto it = cellNames.find(target);
                if (it == cellNames.end())
                    problems << "reference in cell " << holder << " to missing cell " << target << "; ";
                else if (!ReferenceNamesCell(name, it->second))
                    problems << "reference in cell " << holder << " named " << name << " for cell " << it->second
                             << "; ";
            }
        }
        return problems.str() + m_roundTrip + m_refusal + m_history;
    }

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }
    double Coordinate() { return std::uniform_int_distribution<int>(-50, 50)(m_random) * 100.0; }
    Document& OtherDocument() { return m_doc == &m_first ? m_second : m_first; }
    uint32_t View() const { return m_doc->display.GetCellHandle(); }

    std::vector<uint32_t> Cells() const
    {
        std::vector<std::pair<std::string, uint32_t>> info;
        m_doc->data.GetAllCellInfo(info);
        std::vector<uint32_t> cells;
        for (const auto& entry : info)
            cells.push_back(entry.second);
        return cells;
    }

    uint32_t NewCell()
    {
        uint32_t handle = 0;
        std::string name;
        m_doc->data.CreateCell(handle, name);
        return handle;
    }

    std::vector<uint32_t> Handles(uint32_t cell, bool referencesOnly = false) const
    {
        std::vector<uint32_t> handles;
        m_doc->data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                if (!referencesOnly || e->EntityType == ENTITY_INSTANCE)
                    handles.push_back(e->Handle);
        });
        return handles;
    }

    // Selects up to most entities of the view's cell at random (from the given handles).
    void Select(const std::vector<uint32_t>& from, size_t most)
    {
        m_doc->selection.ClearSelection(true, &m_doc->data, &m_doc->display);
        if (from.empty())
            return;
        const size_t n = 1 + Pick(std::min(most, from.size()));
        for (size_t i = 0; i < n; ++i)
            m_doc->selection.AddToSelection(from[Pick(from.size())]);  // a repeat is refused, as in the editor
    }

    std::string AddShape()
    {
        std::unique_ptr<STRUCT_ENTITY> shape;
        const double x = Coordinate(), y = Coordinate();
        if (Pick(2) == 0)
            shape = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, y + 200), STRUCT_POINT2D(x + 300, y), 1);
        else
            shape = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(x, y), 150, 2);
        shape->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        if (m_doc->data.AddEntityToCell(View(), std::move(shape)))
            m_doc->data.SaveCellInfo(View());
        return "add";
    }

    std::string Delete()
    {
        Select(Handles(View()), 4);
        if (!m_doc->selection.IsSelectionEmpty())
            m_doc->selection.DeleteFromSelection(&m_surface, {0, 0, 200, 200}, &m_doc->data, &m_doc->display);
        return "delete";
    }

    std::string Move()
    {
        Select(Handles(View()), 3);
        m_doc->selection.Move({0, 0}, {Coordinate(), Coordinate()}, &m_doc->data, &m_doc->display);
        return "move";
    }

    // Transforms near and past the edge of the layout: each is taken whole or refused whole.
    std::string FarTransform()
    {
        Select(Handles(View()), 3);
        const double far = 1e9 * (1 + static_cast<double>(Pick(3)));
        switch (Pick(4)) {
        case 0: m_doc->selection.Move({0, 0}, {Pick(2) ? far : -far, 0}, &m_doc->data, &m_doc->display); return "far move";
        case 1:
            m_doc->selection.Scale({0, 0}, std::pow(10.0, 3 + static_cast<double>(Pick(5))), &m_doc->data, &m_doc->display);
            return "huge scale";
        case 2:
            m_doc->selection.Rotate({far, far}, 1.0 + static_cast<double>(Pick(3)), &m_doc->data, &m_doc->display);
            return "rotation about a far point";
        default:
            m_doc->selection.Mirror({far, 0}, {far, 1}, &m_doc->data, &m_doc->display);
            return "mirror about a far line";
        }
    }

    // A paste as a group (the board, or a mark brought in from a file) is one history step:
    // one undo gives back the cell as it was, one redo the group.
    std::string OneStepPaste(const char* name)
    {
        const uint32_t cell = View();
        const size_t before = Handles(cell).size();
        std::string message;
        CopyBoardAcrossCell::GetInstance()->PasteAndGroup(&m_doc->selection, &m_doc->data, &m_doc->display, &message);
        const size_t after = Handles(cell).size();
        if (after == before)
            return std::string(name) + " (nothing pasted)";
        Observe();
        if (!Undo() || Handles(cell).size() != before)
            m_refusal = std::string(name) + ": one undo did not give back the cell; ";
        else if (!Undo(false) || Handles(cell).size() != after)
            m_refusal = std::string(name) + ": one redo did not give back the group; ";
        return name;
    }

    std::string PasteAsGroup()
    {
        if (!CopyBoardAcrossCell::GetInstance()->HasContent())
            return CopyToBoard();
        return OneStepPaste("paste as group");
    }

    // A two-level mark whose cells are named as the document's often are.
    std::string InsertMark()
    {
        std::vector<STRUCT_CELL> mark(3);
        for (size_t i = 0; i < mark.size(); ++i) {
            mark[i].CellName = "Cell" + std::to_string(1 + Pick(4));
            mark[i].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        }
        mark[1].CellName += "a";
        mark[2].CellName += "b";
        auto place = [&](STRUCT_CELL& holder, const STRUCT_CELL& target, int columns) {
            auto reference = std::make_unique<STRUCT_INSTANCE>();
            reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
            reference->CellHandle = target.Handle;
            reference->InstanceName = target.CellName;
            reference->ColumnCount = columns;
            reference->IntervalX = 50;
            holder.EntityList.push_back(std::move(reference));
        };
        place(mark[0], mark[1], 1 + static_cast<int>(Pick(3)));
        place(mark[1], mark[2], 1);
        auto dot = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(Coordinate(), Coordinate()), 5, 1);
        dot->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        mark[2].EntityList.push_back(std::move(dot));
        std::vector<STRUCT_CELL*> cells;
        for (auto& c : mark)
            cells.push_back(&c);
        CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
        const std::string clipboard = BoardText();
        board->ToCopyBoard(cells, static_cast<int32_t>(Pick(4)));
        const size_t cellsBefore = m_doc->data.GetCellCount();
        const uint32_t cell = View();
        const size_t before = Handles(cell).size();
        std::string message;
        board->PasteAndGroup(&m_doc->selection, &m_doc->data, &m_doc->display, &message);
        if (BoardText() != clipboard)
            m_refusal += "the insertion of a mark changed the clipboard; ";
        if (Handles(cell).size() == before)
            return "insert mark (nothing inserted)";
        const size_t cellsAfter = m_doc->data.GetCellCount();
        Observe();
        // One undo takes the mark away with the cells it brought (nothing else places them yet).
        if (!Undo() || Handles(cell).size() != before || m_doc->data.GetCellCount() != cellsBefore)
            m_refusal += "one undo of a mark insertion left " + std::to_string(m_doc->data.GetCellCount()) +
                         " cells for " + std::to_string(cellsBefore) + "; ";
        else if (!Undo(false) || m_doc->data.GetCellCount() != cellsAfter)
            m_refusal += "one redo did not give back the mark and its cells; ";
        return "insert mark";
    }

    // What the clipboard holds, as text.
    static std::string BoardText()
    {
        STRUCT_CELL holder;
        for (const auto& record : CopyBoardAcrossCell::GetInstance()->GetRecords())
            holder.EntityList.push_back(CloneEntity(*record));
        return CellText(holder);
    }

    // A picture brought in as the import does it: its shapes added to the cell in one edit.
    std::string ImportPicture()
    {
        std::vector<std::unique_ptr<STRUCT_ENTITY>> shapes;
        const double x = Coordinate(), y = Coordinate();
        for (size_t i = 0, n = 1 + Pick(6); i < n; ++i) {
            const double left = x + 40.0 * static_cast<double>(i);
            auto pixel = std::make_unique<STRUCT_POLYGON_REGION>(
                std::vector<STRUCT_POINT2D>{{left, y}, {left + 30, y}, {left + 30, y + 30}, {left, y + 30}},
                static_cast<int32_t>(Pick(4)));
            pixel->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
            shapes.push_back(std::move(pixel));
        }
        const auto edit = m_doc->data.AddEntitiesToCell(View(), shapes, false, true);
        return edit.Ok() ? "picture import" : "picture import (refused)";
    }

    // Actions that change nothing: no step.
    std::string EmptyAction()
    {
        Select(Handles(View()), 3);
        const STRUCT_POINT2D p(Coordinate(), Coordinate());
        switch (Pick(4)) {
        case 0: m_doc->selection.Move(p, p, &m_doc->data, &m_doc->display); return "move onto its own point";
        case 1: m_doc->selection.Rotate(p, 0.0, &m_doc->data, &m_doc->display); return "rotation by 0";
        case 2: m_doc->selection.Scale(p, 1.0, &m_doc->data, &m_doc->display); return "scale by 1";
        default: {
            std::string error;
            if (!m_doc->selection.IsSelectionEmpty())
                m_doc->selection.MatrixCopy(&m_doc->data, &m_doc->display, MatrixCopyParam{}, error);
            return "1 x 1 array copy";
        }
        }
    }

    std::string Group()
    {
        Select(Handles(View()), 3);
        std::string error;
        m_doc->selection.Group(&m_doc->data, &m_doc->display, error);
        return "group";
    }

    std::string Ungroup()
    {
        Select(Handles(View(), true), 3);
        std::string error;
        if (!m_doc->selection.IsSelectionEmpty())
            m_doc->selection.UnGroup(&m_doc->data, &m_doc->display, error);
        return "ungroup";
    }

    std::string Reference()
    {
        std::vector<std::pair<std::string, uint32_t>> info;
        m_doc->data.GetAllCellInfo(info);
        const auto& [name, target] = info[Pick(info.size())];
        STRUCT_INSTANCE instance;
        instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        instance.InstanceName = name;
        instance.DesPoint = STRUCT_POINT2D(Coordinate(), Coordinate());
        if (m_doc->data.CreateInstance(View(), instance, true))  // its own name and cycles are refused
            return "reference to " + std::to_string(target);
        // An import's references: "instance" + the cell's name.
        instance.CellHandle = target;
        instance.InstanceName = "instance" + name;
        auto imported = std::make_unique<STRUCT_INSTANCE>(instance);
        if (m_doc->data.AddEntityToCell(View(), std::move(imported)))
            m_doc->data.SaveCellInfo(View());
        return "imported reference to " + std::to_string(target);
    }

    std::string ArrayCopy()
    {
        Select(Handles(View()), 2);
        MatrixCopyParam param;
        param.RowCount = 1 + static_cast<uint32_t>(Pick(2));
        param.ColumnCount = 1 + static_cast<uint32_t>(Pick(3));
        param.ColumnSpace = 1;
        param.RowSpace = 1;
        std::string error;
        if (!m_doc->selection.IsSelectionEmpty())
            m_doc->selection.MatrixCopy(&m_doc->data, &m_doc->display, param, error);
        return "array copy";
    }

    std::string CutAndPaste()
    {
        Select(Handles(View()), 2);
        if (m_doc->selection.IsSelectionEmpty())
            return "cut";
        m_doc->selection.CutSelection(&m_doc->data, &m_doc->display);
        if (Pick(2) == 0)
            return "cut";
        Observe();
        m_doc->selection.PasteSelection(&m_doc->data, &m_doc->display);
        return "cut and paste";
    }

    // The clipboard: filled from the view, pasted later into whichever document is in front
    // (the cells its references place may have been renamed or deleted since; what finds no
    // cell is left out and counted).
    std::string CopyToBoard()
    {
        Select(Handles(View()), 4);
        if (m_doc->selection.IsSelectionEmpty())
            return "copy (nothing)";
        CopyBoardAcrossCell::GetInstance()->Copy(&m_doc->selection, &m_doc->data, &m_doc->display);
        return "copy";
    }

    std::string PasteBoard()
    {
        CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
        if (!board->HasContent())
            return CopyToBoard();
        // As operators met it: a copied reference's cell deleted or renamed before the paste.
        std::string what = "paste";
        for (const auto& record : board->GetRecords()) {
            if (record->EntityType != ENTITY_INSTANCE || Pick(3) != 0)
                continue;
            const uint32_t target = static_cast<const STRUCT_INSTANCE&>(*record).CellHandle;
            if (target == View() || !m_doc->data.CopyCellWithoutHistory(target))
                continue;
            if (Pick(2) == 0) {
                m_doc->data.DeleteCell(target);
                what = "delete the cell of a copied reference, paste";
            } else {
                m_doc->data.RenameCell(target, "P" + std::to_string(Pick(1000)));
                what = "rename the cell of a copied reference, paste";
            }
            Observe();
            break;
        }
        const size_t before = OtherCount(*m_doc);
        std::string message;
        board->Paste(&m_doc->selection, &m_doc->data, &m_doc->display, &message);
        const size_t added = OtherCount(*m_doc) - before;
        const size_t copied = board->GetRecords().size();
        if (copied != added && message.empty())
            m_refusal = "paste added " + std::to_string(added) + " of " + std::to_string(copied) + " in silence; ";
        return what;
    }

    static size_t OtherCount(const Document& doc)
    {
        size_t count = 0;
        doc.data.ReadCell(doc.display.GetCellHandle(), [&](const STRUCT_CELL& c) { count = c.EntityList.size(); });
        return count;
    }

    std::string Rename()
    {
        const std::vector<uint32_t> cells = Cells();
        const uint32_t cell = cells[Pick(cells.size())];
        std::vector<std::pair<std::string, uint32_t>> info;
        m_doc->data.GetAllCellInfo(info);
        std::string name;
        switch (Pick(4)) {
        case 0: name = info[Pick(info.size())].first; break;             // taken: refused
        case 1: name = "instance" + info[Pick(info.size())].first; break;  // looks like an import's
        case 2: name = "单元" + std::to_string(Pick(50)); break;
        default: name = "R" + std::to_string(Pick(50)); break;
        }
        m_doc->data.RenameCell(cell, name);
        return "rename " + std::to_string(cell) + " to " + name;
    }

    std::string Layers()
    {
        std::vector<std::string> others;
        if (Pick(2) == 0) {
            m_doc->data.DeleteAllEntityByLayerID(View(), 1 + static_cast<uint32_t>(Pick(3)), &others);
            return "layer delete";
        }
        m_doc->data.MergeLayer(View(), {1, 2}, static_cast<uint32_t>(Pick(4)), &others);
        return "layer merge";
    }

    // The text of a selected entity, typed over in one field (or wholly) as a user or a damaged
    // panel could; a refused text must leave the cell as it was.
    std::string AttributeText()
    {
        Select(Handles(View()), 1);
        if (m_doc->selection.IsSelectionEmpty())
            return "attribute (nothing)";
        std::string json;
        const uint32_t type = m_doc->selection.GetEntityAttribute(&m_doc->data, &m_doc->display, json);
        if (type == 14)
            return "attribute (no text)";
        static const char* const kTexts[] = {"1e306", "-1e306", "nan", "inf", "1,000,000,000.000", "abc", "", "0",
                                             "-0.000", "2147483.647", "2147483.648", "12.5", "0.001", "-2,000.000",
                                             "1e-300", "99999999999999999999"};
        std::string what;
        JsonDocument text;
        text.Parse(json.c_str());
        JsonValue* data = text.IsObject() && text.HasMember("Data") ? &text["Data"] : nullptr;
        if (Pick(10) == 0 || !data || !data->IsObject()) {
            static const char* const kWhole[] = {"{", "[]", "{\"Data\":5}", "{\"Data\":{}}", "null"};
            json = kWhole[Pick(std::size(kWhole))];
            what = "whole text " + json;
        } else {
            std::vector<JsonValue*> fields;
            std::vector<std::string> keys;
            for (auto& member : data->GetObject()) {
                fields.push_back(&member.value);
                keys.push_back(member.name.GetString());
            }
            const size_t at = Pick(fields.size());
            const char* value = kTexts[Pick(std::size(kTexts))];
            if (fields[at]->IsString() || Pick(3) == 0)
                fields[at]->SetString(value, text.GetAllocator());
            else
                fields[at]->SetUint(static_cast<uint32_t>(m_random()));
            what = keys[at] + "=" + value;
            JsonBuffer buffer;
            JsonWriter writer(buffer);
            text.Accept(writer);
            json.assign(buffer.GetString(), buffer.GetSize());
        }
        const std::string before = CellText(*m_doc->data.CopyCellWithoutHistory(View()));
        const size_t history = m_doc->data.GetCellByHandle(View())->UndoList.size();
        if (!m_doc->selection.SetEntityAttribute(type, json, &m_doc->data, &m_doc->display)) {
            const auto after = m_doc->data.GetCellByHandle(View());
            if (CellText(*after) != before || after->UndoList.size() != history)
                m_refusal = "refused text " + what + " changed the cell; ";
        }
        return "attribute text " + what;
    }

    // The document saved as a project file and opened again: every cell back entity by entity;
    // editing goes on in the reopened cells.
    // Half the time the file holds, in some cells, a shape with another shape's handle, with
    // handle 0 or with none, as a script writes them: each such shape opens with a handle of its
    // own (said once per cell), and everything else as it was.
    std::string SaveAndReopen()
    {
        std::vector<STRUCT_CELL> cells;
        m_doc->data.CopyAllCellsWithoutHistory(cells);
        const bool spoiled = Pick(2) == 0;
        std::set<std::string> spoiledCells;
        std::vector<uint32_t> dropped;  // handles the file leaves out
        if (spoiled) {
            for (auto& cell : cells) {
                auto& list = cell.EntityList;
                if (list.size() < 2 || Pick(2) != 0)
                    continue;
                const size_t a = Pick(list.size()), b = Pick(list.size());
                if (a == b)
                    continue;
                switch (Pick(3)) {
                case 0: list[b]->Handle = list[a]->Handle; break;
                case 1: list[b]->Handle = 0; break;
                default: dropped.push_back(list[b]->Handle); break;
                }
                spoiledCells.insert(cell.CellName);
            }
        }
        if (!CTRVDataFile().SaveTRVFile(m_projectPath, cells, m_doc->workAreas.GetAllWorkAreaParam(),
                                        m_doc->layers.GetAllLayer())) {
            m_refusal = "save failed; ";
            return "save";
        }
        if (!dropped.empty()) {
            std::string text = ReadFile(m_projectPath);
            for (uint32_t handle : dropped) {
                const std::string member = ",\"Handle\":" + std::to_string(handle) + ",";
                const size_t at = text.find(member);
                if (at != std::string::npos && text.find(member, at + 1) == std::string::npos)
                    text.erase(at, member.size() - 1);
            }
            std::ofstream(m_projectPath, std::ios::binary | std::ios::trunc) << text;
        }
        CTRVDataFile project;
        std::string name;
        if (!project.OpenTRVFile(m_projectPath, View(), name)) {
            m_refusal = "saved project did not open again; ";
            return "save and reopen";
        }
        std::ostringstream differences;
        for (const std::string& warning : project.GetReadWarnings()) {
            const bool renumbered = warning.find("个图形的句柄重复或缺失，已重新编号") != std::string::npos;
            const bool named = std::any_of(spoiledCells.begin(), spoiledCells.end(), [&](const std::string& cell) {
                return warning.rfind("单元 " + cell + "：", 0) == 0;
            });
            if (renumbered != named && renumbered)
                differences << "unexpected warning " << warning << "; ";
        }
        auto reopened = project.TakeCellList();
        if (reopened.size() != cells.size())
            differences << reopened.size() << " cells for " << cells.size() << "; ";
        for (size_t i = 0; i < std::min(reopened.size(), cells.size()); ++i) {
            const STRUCT_CELL& was = cells[i];
            const STRUCT_CELL& is = *reopened[i];
            if (was.Handle != is.Handle || was.CellName != is.CellName || was.EntityList.size() != is.EntityList.size()) {
                differences << "cell " << was.Handle << " came back as " << is.Handle << " " << is.CellName << "; ";
                continue;
            }
            for (size_t k = 0; k < was.EntityList.size(); ++k) {
                STRUCT_CELL one;
                STRUCT_CELL other;
                one.EntityList.push_back(CloneEntity(*was.EntityList[k]));
                other.EntityList.push_back(CloneEntity(*is.EntityList[k]));
                if (is.EntityList[k]->Handle == 0)
                    differences << "an entity of cell " << was.Handle << " opened without a handle; ";
                // A spoiled handle comes back as a new one; the shape itself as it was.
                if (spoiled)
                    one.EntityList.back()->Handle = other.EntityList.back()->Handle = 0;
                if (CellText(one) != CellText(other))
                    differences << "entity " << was.EntityList[k]->Handle << " of cell " << was.Handle << " differs; ";
            }
            if (spoiledCells.count(was.CellName)) {
                const bool said = std::any_of(project.GetReadWarnings().begin(), project.GetReadWarnings().end(),
                                              [&](const std::string& w) {
                                                  return w.rfind("单元 " + was.CellName + "：", 0) == 0 &&
                                                         w.find("句柄") != std::string::npos;
                                              });
                std::unordered_set<uint32_t> before;
                for (const auto& e : was.EntityList)
                    before.insert(e->Handle);
                // Unsaid only when the spoil left nothing to renumber (a member the file kept).
                if (!said && (before.size() != was.EntityList.size() || before.count(0) != 0))
                    differences << "cell " << was.CellName << " renumbered without a word; ";
            }
        }
        m_refusal = differences.str();
        for (auto& cell : reopened)
            CEntityDataMgr::GenerateUndoList(cell.get());
        m_doc->selection.ResetHandleList();
        m_doc->data.SetCellList(std::move(reopened));
        m_doc->model.Restart(m_doc->data);
        return "save and reopen";
    }

    // Undo (and, every other time, redo at once), redo, a new or deleted cell, another view or
    // the other document.
    std::string Other()
    {
        const uint32_t cell = View();
        switch (Pick(6)) {
        case 0:
        case 1: {
            m_doc->selection.ResetHandleList();
            if (!m_doc->data.IsCellCanUndo(cell)) {
                Undo();  // the model agrees that there is none
                return "undo (none)";
            }
            const size_t before = Handles(cell).size();
            if (!Undo() || Pick(2) == 0)
                return "undo";
            if (!Undo(false))
                return "undo and redo (redo refused)";
            m_roundTrip = Handles(cell).size() == before
                              ? ""
                              : "undo and redo gave " + std::to_string(Handles(cell).size()) + " entities for " +
                                    std::to_string(before);
            return "undo and redo";
        }
        case 2:
            Undo(false);
            return "redo";
        case 3: {
            // A cell other than the one in view goes, or a new one comes.
            const std::vector<uint32_t> cells = Cells();
            if (cells.size() > 2 && Pick(2) == 0) {
                const uint32_t doomed = cells[Pick(cells.size())];
                if (doomed == cell)
                    return "delete cell (in view)";
                m_doc->data.DeleteCell(doomed);
                return "delete cell";
            }
            NewCell();
            return "new cell";
        }
        case 4:
            m_doc->selection.ClearSelection(true, &m_doc->data, &m_doc->display);
            m_doc = &OtherDocument();
            return "other document";
        default: {
            m_doc->selection.ClearSelection(true, &m_doc->data, &m_doc->display);
            const std::vector<uint32_t> cells = Cells();
            m_doc->display.SetCellHandle(cells[Pick(cells.size())]);
            return "view another cell";
        }
        }
    }

    std::string m_roundTrip;
    std::string m_refusal;
    std::string m_history;
    std::mt19937 m_random;
    Document m_first{31};
    Document m_second{32};
    Document* m_doc = &m_first;
    DrawSurface m_surface;
    std::string m_projectPath;
};

}  // namespace

TEST(RandomEdit, DocumentStaysWholeThroughLongRandomEditSequences)
{
    EnsureGuiApp();
    LogCapture log;
    TempDir folder("travine-random-edit");
    for (uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u}) {
        RandomEditDriver driver(seed, folder.path());
        for (int step = 0; step < 1000; ++step) {
            const std::string name = driver.Step();
            const std::string problems = driver.Check();
            ASSERT_EQ(problems, "") << "seed " << seed << ", step " << step << " (" << name << ")";
        }
    }
}
