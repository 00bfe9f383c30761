// Long random edit sequences through the selection and the data manager, as a user could make
// them (add, delete, move, group, ungroup, reference, array copy, cut and paste, undo, redo,
// cells made and deleted), with the document checked after every step: handles unique in each
// cell, names unique among the cells, no reference to a missing cell, and an undo followed by
// a redo gives back the entity count it started from. Fixed seeds: a failure names its seed and
// step and repeats.
#include "EditorTestSupport.h"

#include "editor/EntityDisplay.h"
#include "editor/Selection.h"

#include <random>
#include <set>
#include <sstream>
#include <unordered_set>

using namespace Travine;
using namespace travine::test;

namespace {

class RandomEditDriver {
public:
    explicit RandomEditDriver(uint32_t seed) : m_random(seed), m_surface(200, 200)
    {
        for (int i = 0; i < 3; ++i)
            NewCell();
        m_display.SetCellHandle(m_cells.front());
    }

    // One random step; its name, for the failure message.
    std::string Step()
    {
        const uint32_t cell = m_display.GetCellHandle();
        const size_t count = Handles(cell).size();
        switch (Pick(count > 150 ? 5 : 13)) {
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
        default: return Other();
        }
    }

    // Empty when the document is whole; otherwise what is wrong.
    std::string Check() const
    {
        std::ostringstream problems;
        std::set<std::string> names;
        std::set<uint32_t> cellHandles;
        std::vector<std::pair<uint32_t, uint32_t>> references;  // (holder, target)
        m_data.ForEachCell([&](const STRUCT_CELL& cell) {
            if (!names.insert(cell.CellName).second)
                problems << "cell name " << cell.CellName << " twice; ";
            cellHandles.insert(cell.Handle);
            std::unordered_set<uint32_t> handles;
            for (const auto& e : cell.EntityList) {
                if (!handles.insert(e->Handle).second)
                    problems << "handle " << e->Handle << " twice in cell " << cell.Handle << "; ";
                if (e->EntityType == ENTITY_INSTANCE)
                    references.emplace_back(cell.Handle, static_cast<const STRUCT_INSTANCE&>(*e).CellHandle);
            }
        });
        for (const auto& [holder, target] : references)
            if (!cellHandles.count(target))
                problems << "reference in cell " << holder << " to missing cell " << target << "; ";
        return problems.str();
    }

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }
    double Coordinate() { return std::uniform_int_distribution<int>(-50, 50)(m_random) * 100.0; }

    uint32_t NewCell()
    {
        uint32_t handle = 0;
        std::string name;
        if (m_data.CreateCell(handle, name))
            m_cells.push_back(handle);
        return handle;
    }

    std::vector<uint32_t> Handles(uint32_t cell) const
    {
        std::vector<uint32_t> handles;
        m_data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                handles.push_back(e->Handle);
        });
        return handles;
    }

    std::vector<uint32_t> ReferenceHandles(uint32_t cell) const
    {
        std::vector<uint32_t> handles;
        m_data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                if (e->EntityType == ENTITY_INSTANCE)
                    handles.push_back(e->Handle);
        });
        return handles;
    }

    // Selects up to most entities of the view's cell at random (from the given handles).
    void Select(const std::vector<uint32_t>& from, size_t most)
    {
        m_selection.ClearSelection(true, &m_data, &m_display);
        if (from.empty())
            return;
        const size_t n = 1 + Pick(std::min(most, from.size()));
        for (size_t i = 0; i < n; ++i)
            m_selection.AddToSelection(from[Pick(from.size())]);  // a repeat is refused, as in the editor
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
        const uint32_t cell = m_display.GetCellHandle();
        if (m_data.AddEntityToCell(cell, std::move(shape)))
            m_data.SaveCellInfo(cell);
        return "add";
    }

    std::string Delete()
    {
        Select(Handles(m_display.GetCellHandle()), 4);
        if (!m_selection.IsSelectionEmpty())
            m_selection.DeleteFromSelection(&m_surface, {0, 0, 200, 200}, &m_data, &m_display);
        return "delete";
    }

    std::string Move()
    {
        Select(Handles(m_display.GetCellHandle()), 3);
        m_selection.Move({0, 0}, {Coordinate(), Coordinate()}, &m_data, &m_display);
        return "move";
    }

    std::string Group()
    {
        Select(Handles(m_display.GetCellHandle()), 3);
        std::string error;
        m_selection.Group(&m_data, &m_display, error);
        return "group";
    }

    std::string Ungroup()
    {
        Select(ReferenceHandles(m_display.GetCellHandle()), 3);
        std::string error;
        if (!m_selection.IsSelectionEmpty())
            m_selection.UnGroup(&m_data, &m_display, error);
        return "ungroup";
    }

    std::string Reference()
    {
        std::vector<std::pair<std::string, uint32_t>> info;
        m_data.GetAllCellInfo(info);
        const auto& [name, target] = info[Pick(info.size())];
        STRUCT_INSTANCE instance;
        instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        instance.InstanceName = name;
        instance.DesPoint = STRUCT_POINT2D(Coordinate(), Coordinate());
        const uint32_t cell = m_display.GetCellHandle();
        if (m_data.CreateInstance(cell, instance))  // its own name and cycles are refused
            m_data.SaveCellInfo(cell);
        return "reference to " + std::to_string(target);
    }

    std::string ArrayCopy()
    {
        Select(Handles(m_display.GetCellHandle()), 2);
        MatrixCopyParam param;
        param.RowCount = 1 + static_cast<uint32_t>(Pick(2));
        param.ColumnCount = 1 + static_cast<uint32_t>(Pick(3));
        param.ColumnSpace = 1;
        param.RowSpace = 1;
        std::string error;
        if (!m_selection.IsSelectionEmpty())
            m_selection.MatrixCopy(&m_data, &m_display, param, error);
        return "array copy";
    }

    std::string CutAndPaste()
    {
        Select(Handles(m_display.GetCellHandle()), 2);
        if (m_selection.IsSelectionEmpty())
            return "cut";
        m_selection.CutSelection(&m_data, &m_display);
        if (Pick(2) == 0)
            return "cut";
        m_selection.PasteSelection(&m_data, &m_display);
        return "cut and paste";
    }

    // Undo (and, every other time, redo at once), redo, a new or deleted cell, another view.
    std::string Other()
    {
        const uint32_t cell = m_display.GetCellHandle();
        switch (Pick(5)) {
        case 0:
        case 1: {
            m_selection.ResetHandleList();
            if (!m_data.IsCellCanUndo(cell))
                return "undo (none)";
            const size_t before = Handles(cell).size();
            if (m_data.CellUndo(cell) != 1 || Pick(2) == 0)
                return "undo";
            if (m_data.CellRedo(cell) != 1)
                return "undo and redo (redo refused)";
            m_roundTrip = Handles(cell).size() == before
                              ? ""
                              : "undo and redo gave " + std::to_string(Handles(cell).size()) + " entities for " +
                                    std::to_string(before);
            return "undo and redo";
        }
        case 2:
            m_selection.ResetHandleList();
            if (m_data.IsCellCanRedo(cell))
                m_data.CellRedo(cell);
            return "redo";
        case 3: {
            // A cell other than the one in view goes, or a new one comes.
            if (m_cells.size() > 2 && Pick(2) == 0) {
                const size_t at = Pick(m_cells.size());
                if (m_cells[at] == cell)
                    return "delete cell (in view)";
                m_data.DeleteCell(m_cells[at]);
                m_cells.erase(m_cells.begin() + static_cast<std::ptrdiff_t>(at));
                return "delete cell";
            }
            NewCell();
            return "new cell";
        }
        default: {
            m_selection.ClearSelection(true, &m_data, &m_display);
            // Group cells made on the way are cells too.
            std::vector<std::pair<std::string, uint32_t>> info;
            m_data.GetAllCellInfo(info);
            m_cells.clear();
            for (const auto& [name, handle] : info)
                m_cells.push_back(handle);
            m_display.SetCellHandle(m_cells[Pick(m_cells.size())]);
            return "view another cell";
        }
        }
    }

public:
    std::string m_roundTrip;

private:
    std::mt19937 m_random;
    CEntityDataMgr m_data;
    CLayerTable m_layers;
    CWorkAreaInfo m_workAreas;
    CCoordinateTrans m_trans;
    CEntityDisplay m_display{31, &m_trans, &m_workAreas, &m_layers, &m_data};
    CSelection m_selection;
    DrawSurface m_surface;
    std::vector<uint32_t> m_cells;
};

}  // namespace

TEST(RandomEdit, DocumentStaysWholeThroughLongRandomEditSequences)
{
    EnsureGuiApp();
    LogCapture log;
    for (uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u}) {
        RandomEditDriver driver(seed);
        for (int step = 0; step < 600; ++step) {
            const std::string name = driver.Step();
            const std::string problems = driver.Check() + driver.m_roundTrip;
            ASSERT_EQ(problems, "") << "seed " << seed << ", step " << step << " (" << name << ")";
        }
    }
}
