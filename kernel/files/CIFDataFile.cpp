/*
 * Imports a CIF file in two stages. OpenCIFFile reads it in chunks, and SplitDeal cuts these at
 * command ends into numbered pieces, which the workers parse command by command without knowing
 * what came before. Commands that merely change state (layer, wire ends, DF, E) therefore become
 * marker entities. Once all queued commands have arrived in the cache, MergeEntity walks them in
 * file order, applies that state and builds the cells. Init has to come before OpenCIFFile, and
 * the numbering of the commands is what ties the two stages together.
 */
#include "files/CIFDataFile.h"

#include "Common/Log/KernelLog.h"
#include "cif/CifCommandParse.h"
#include "cif/CifCommandScan.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "files/Statistics.h"
#include "foundation/DataBuffer.h"


#include <algorithm>
#include <cmath>

namespace Travine {

namespace {

CKernelLog* Log() { return CKernelLog::GetInstance(); }

// Layer id of calls: they draw in no layer of their own.
constexpr int32_t kCallLayerId = 62;

// The LineType of a CIF wire unless the file says otherwise.
constexpr int32_t kRoundWireEnds = 1;

}  // namespace

// ---- CCIFParse ----

bool CCIFParse::ParseOneCmd(const char* data, uint32_t size)
{
    CifCommand command;
    CifParseNotes notes;
    const bool ok = CifParseCommand(data, size, command, notes);
    for (const std::string& warning : notes.warnings)
        Log()->Write(LOG_WARN, "CCIFParse::%s", warning.c_str());
    for (const std::string& error : notes.errors)
        Log()->Write(LOG_ERROR, "CCIFParse::%s", error.c_str());
    if (!ok) {
        m_pFailure = notes.failure;
        return false;
    }
    auto points = [](const std::vector<CifXY>& from, std::vector<STRUCT_POINT2D>& to) {
        to.reserve(from.size());
        for (const CifXY& p : from)
            to.emplace_back(p.x, p.y);
    };
    // Puts a bare entity of the given type into m_pEntity and returns a pointer to it for further
    // filling. The pointer outlives the move because the move passes on ownership, not the object.
    auto marker = [this](int32_t type) {
        auto entity = std::make_unique<STRUCT_ENTITY>();
        entity->EntityType = type;
        STRUCT_ENTITY& held = *entity;
        m_pEntity = std::move(entity);
        return &held;
    };
    switch (command.kind) {
    case CifCommand::Kind::DefineStart: {
        auto cell = std::make_unique<STRUCT_CELL>();
        cell->CellName = std::to_string(command.number);
        // Nanometres per file unit of this symbol. Starting with 10.0 keeps the division in
        // floating point: a = 1, b = 4 gives 2.5. MergeEntity replaces a result that is not above
        // 0.
        m_dbUnit = 10.0 * command.a / command.b;
        m_pEntity = std::move(cell);
        break;
    }
    case CifCommand::Kind::DefineFinish: marker(ENTITY_CIF_DF); break;
    case CifCommand::Kind::End: marker(ENTITY_CIF_END); break;
    case CifCommand::Kind::Layer: marker(ENTITY_CIF_LAYER)->LayerName = command.name; break;
    case CifCommand::Kind::Box: {
        auto box = std::make_unique<STRUCT_RECTANGLE>();
        // The box's length runs along its direction, so it becomes the Width, which Angle then
        // turns.
        box->Width = command.length;
        box->Height = command.width;
        box->CenterPoint = STRUCT_POINT2D(command.centre.x, command.centre.y);
        const CifXY d = command.direction;
        // Radians. A direction of (0, 0) means unturned; (0, 1) gives a quarter turn, pi / 2.
        box->Angle = (d.x == 0 && d.y == 0) ? 0.0 : std::atan2(static_cast<double>(d.y), static_cast<double>(d.x));
        m_pEntity = std::move(box);
        break;
    }
    case CifCommand::Kind::RoundFlash: {
        auto circle = std::make_unique<STRUCT_CIRCLE>();
        // The command gives the diameter: 5 becomes a radius of 2.5.
        circle->Radius = command.number * 0.5;
        circle->CenterPoint = STRUCT_POINT2D(command.centre.x, command.centre.y);
        m_pEntity = std::move(circle);
        break;
    }
    case CifCommand::Kind::Polygon: {
        auto region = std::make_unique<STRUCT_POLYGON_REGION>();
        points(command.points, region->PointArray);
        m_pEntity = std::move(region);
        break;
    }
    case CifCommand::Kind::Wire: {
        auto line = std::make_unique<STRUCT_POLYGON_LINE>();
        points(command.points, line->PointArray);
        line->LineWidth = command.number;
        // CIF wires end round (as KLayout reads them): half the width beyond each end point,
        // unless a 98 before them in the symbol said otherwise (the merge sets that).
        line->LineType = kRoundWireEnds;
        m_pEntity = std::move(line);
        break;
    }
    case CifCommand::Kind::Call: {
        auto call = std::make_unique<STRUCT_INSTANCE>();
        call->LayerID = kCallLayerId;
        // Written in the same way as CellName at DefineStart, so that a call and its symbol meet
        // under the same text.
        call->InstanceName = std::to_string(command.number);
        const STRUCT_POINT2D origin(0.0, 0.0);
        // Transformations apply in the order written, each to the placement built so far.
        for (const CifCallStep& step : command.steps) {
            switch (step.kind) {
            case CifCallStep::Kind::Translate: CInstanceMath::MoveBy(step.x, step.y, *call); break;
            case CifCallStep::Kind::Rotate:
                // A direction of (0, 0) names no angle, so the step leaves the placement as it is.
                if (step.x != 0 || step.y != 0)
                    CInstanceMath::Rotate(origin, std::atan2(static_cast<double>(step.y), static_cast<double>(step.x)),
                                          *call);
                break;
            // The mirror line is given by two points: here x = 0, which changes the sign of x; in
            // the next case y = 0, which changes that of y.
            case CifCallStep::Kind::MirrorX: CInstanceMath::Mirror(origin, STRUCT_POINT2D(0.0, 1.0), *call); break;
            case CifCallStep::Kind::MirrorY: CInstanceMath::Mirror(origin, STRUCT_POINT2D(1.0, 0.0), *call); break;
            }
        }
        m_pEntity = std::move(call);
        break;
    }
    case CifCommand::Kind::WireEnds: {
        // A wire object serves as carrier because it has a LineType field. Its own EntityType
        // keeps the merge from taking it for a drawn wire, and the merge casts it back to this
        // same class.
        auto ends = std::make_unique<STRUCT_POLYGON_LINE>();
        ends->EntityType = ENTITY_CIF_WIRE_ENDS;
        ends->LineType = command.number;
        m_pEntity = std::move(ends);
        break;
    }
    default:
        // Leaves m_pEntity unset and still succeeds: the command keeps its place in the numbering,
        // and the merge skips the empty slot.
        break;  // comments, DD, extensions and unknown commands
    }
    return true;
}

// ---- CCIFCache ----

namespace {

// Multiplies coordinates and lengths in place, so it must run once per entity. Angles are left
// alone. With unit 20 a circle of radius 3 at (5, 0) becomes radius 60 at (100, 0).
void ScaleLengths(STRUCT_ENTITY& entity, double unit)
{
    auto scalePoint = [unit](STRUCT_POINT2D& p) {
        p.X *= unit;
        p.Y *= unit;
    };
    switch (entity.EntityType) {
    case ENTITY_RECTANGLE: {
        auto& box = static_cast<STRUCT_RECTANGLE&>(entity);
        scalePoint(box.CenterPoint);
        box.Width *= unit;
        box.Height *= unit;
        break;
    }
    case ENTITY_CIRCLE: {
        auto& circle = static_cast<STRUCT_CIRCLE&>(entity);
        scalePoint(circle.CenterPoint);
        circle.Radius *= unit;
        break;
    }
    case ENTITY_POLYGON_LINE: {
        auto& line = static_cast<STRUCT_POLYGON_LINE&>(entity);
        for (auto& p : line.PointArray)
            scalePoint(p);
        line.LineWidth *= unit;
        break;
    }
    case ENTITY_POLYGON_REGION:
        for (auto& p : static_cast<STRUCT_POLYGON_REGION&>(entity).PointArray)
            scalePoint(p);
        break;
    // Just the position is scaled: the shapes of the called symbol take the unit of their own
    // definition.
    case ENTITY_INSTANCE:
        scalePoint(static_cast<STRUCT_INSTANCE&>(entity).DesPoint);
        break;
    default:
        break;
    }
}

}  // namespace

// One pass over the slots carries the open definition, its unit, the layer and the wire ends from
// command to command, which is why it needs file order and a complete cache. Returning false
// leaves a half-merged cache, which OpenCIFFile then clears.
bool CCIFCache::MergeEntity(CImportLayerMap& layers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CEntityHandleCounter* handles = CEntityHandleCounter::GetInstance();
    // Outside definitions a length is a CIF unit of 10 nm.
    constexpr double kTopUnit = 10.0;
    std::unordered_map<std::string, STRUCT_CELL*> byName;
    // Calls with the cell that holds them, kept for ResolveLocked. The plain pointers stay good
    // while the owning unique_ptrs move from list to list, since the entities themselves stay put.
    std::vector<HeldInstance> instances;
    std::vector<std::unique_ptr<STRUCT_ENTITY>> topLevel;  // outside every definition, in file order
    STRUCT_CELL* current = nullptr;                         // the open definition
    double unit = kTopUnit;
    // Shapes drawn before the first layer command get id 0 and an empty name.
    int layerId = 0;
    std::string layerName;
    // The ends of the wires (98) of the open symbol, round at each DS, and of those outside every
    // symbol, which a definition between them leaves as they were (as KLayout reads them).
    int32_t symbolWireEnds = kRoundWireEnds;
    int32_t topWireEnds = kRoundWireEnds;
    bool ended = false;
    auto noHandle = [&] {
        Log()->Write(LOG_ERROR, "CCIFCache::MergeEntity No Handle Left!");
        FailLocked(CEntityHandleCounter::kExhaustedText);
        return false;
    };
    // Whatever follows the end command is not looked at.
    for (size_t index = 0; index < m_slots.size() && !ended; ++index) {
        Slot& slot = m_slots[index];
        if (!slot.entity)
            continue;
        STRUCT_ENTITY* entity = slot.entity.get();
        switch (entity->EntityType) {
        case ENTITY_CELL: {
            // Definitions do not nest, so a second DS while one is open means that the first lacks
            // its DF.
            if (current) {
                Log()->Write(LOG_ERROR, "CCIFCache::MergeEntity DS Inside A Definition! Cell Name:%s",
                             current->CellName.c_str());
                FailLocked("符号 " + current->CellName + " 缺少DF");
                return false;
            }
            const uint32_t handle = handles->NextHandle();
            if (handle == 0)
                return noHandle();
            current = AdoptCellLocked(slot, byName, handle);
            symbolWireEnds = kRoundWireEnds;
            // Units are looked up by sequence number, which starts at 1 where the slots start at
            // 0: slot 0 holds command 1.
            unit = UnitLocked(static_cast<uint32_t>(index + 1));
            // Written as a negation so that NaN is caught along with zero and negative units.
            if (!(unit > 0.0))
                unit = kTopUnit;
            continue;
        }
        case ENTITY_CIF_LAYER:
            // The layer holds until the next layer command; neither DS nor DF resets it.
            layerName = entity->LayerName;
            layerId = layers.GetLayerIDByName(layerName);
            slot.entity.reset();
            continue;
        case ENTITY_CIF_WIRE_ENDS:
            (current ? symbolWireEnds : topWireEnds) = static_cast<const STRUCT_POLYGON_LINE&>(*entity).LineType;
            slot.entity.reset();
            continue;
        case ENTITY_CIF_DF:
            if (!current)
                Log()->Write(LOG_WARN, "CCIFCache::MergeEntity DF Without DS Ignored!");
            // Back to the top level: what follows is measured in 10 nm units again until the next
            // DS.
            current = nullptr;
            unit = kTopUnit;
            slot.entity.reset();
            continue;
        case ENTITY_CIF_END:
            ended = true;
            slot.entity.reset();
            continue;
        default:
            break;
        }
        // Overwrites the parser's default, because the parser sees one command at a time and
        // cannot know of an earlier 98.
        if (entity->EntityType == ENTITY_POLYGON_LINE)
            static_cast<STRUCT_POLYGON_LINE*>(entity)->LineType = current ? symbolWireEnds : topWireEnds;
        // A call keeps the layer id the parser gave it and takes over just the current name.
        if (entity->EntityType == ENTITY_INSTANCE) {
            entity->LayerName = layerName;
        } else {
            entity->LayerID = layerId;
            entity->LayerName = layerName;
        }
        ScaleLengths(*entity, unit);
        // A DS scale can carry a number the file holds in 32 bits past what the layout holds:
        // refused as the GDSII reader refuses it.
        if (const char* field = FindInvalidField(*entity)) {
            const std::string where = current ? "符号 " + current->CellName : std::string("符号之外");
            Log()->Write(LOG_ERROR, "CCIFCache::MergeEntity Value Out Of Range! Cell Name:%s, Field:%s",
                         current ? current->CellName.c_str() : "", field);
            FailLocked(where + "：数值超出范围（" + field + "）");
            return false;
        }
        // Handles are drawn here, in file order and after the markers were dropped, so markers use
        // none up. 0 means that none is left.
        entity->Handle = handles->NextHandle();
        if (entity->Handle == 0)
            return noHandle();
        // Held back until the whole file is seen, because whether these entities form a cell
        // depends on how many there are and on the calls inside the symbols.
        if (!current) {
            topLevel.push_back(std::move(slot.entity));
            continue;
        }
        // Noted before the slot gives the entity away; entity still points to it afterwards.
        if (entity->EntityType == ENTITY_INSTANCE)
            instances.emplace_back(current, static_cast<STRUCT_INSTANCE*>(entity));
        current->EntityList.push_back(std::move(slot.entity));
    }
    if (!m_strFailure.empty())
        return false;  // a symbol number given twice
    if (current) {
        Log()->Write(LOG_ERROR, "CCIFCache::MergeEntity Definition Without DF! Cell Name:%s", current->CellName.c_str());
        FailLocked("符号 " + current->CellName + " 缺少DF");
        return false;
    }
    // The end command counts either as a marker met in the loop or, when it lacks its semicolon,
    // through the flag set by OpenCIFFile.
    if (!ended && !m_bEndAfterLast) {
        Log()->Write(LOG_ERROR, "CCIFCache::MergeEntity File Without E!");
        FailLocked("文件缺少结束命令E");
        return false;
    }
    // The usual end of a CIF file, "C <top>;" after the last DF, places the top symbol once more
    // at the top level: a lone call there of a symbol that no symbol calls is that, and nothing
    // of its own.
    if (topLevel.size() == 1 && topLevel.front()->EntityType == ENTITY_INSTANCE) {
        const std::string& called = static_cast<const STRUCT_INSTANCE&>(*topLevel.front()).InstanceName;
        const bool calledInside = std::any_of(instances.begin(), instances.end(),
                                              [&](const HeldInstance& held) { return held.second->InstanceName == called; });
        // A call of a symbol the file does not define is kept and goes on to ResolveLocked.
        // Example: symbols 1 and 2, where 2 calls 1: a lone closing call of 2 is dropped, one of 1
        // stays.
        if (!calledInside && byName.count(called)) {
            // The log line has to come before the clear: called refers to a string inside the
            // entity that the clear destroys.
            Log()->Write(LOG_INFO, "CCIFCache::MergeEntity Closing Call Dropped! Instance Cell Name:%s", called.c_str());
            topLevel.clear();
        }
    }
    if (!topLevel.empty()) {
        // What the file draws outside its definitions is a cell of its own, as KLayout names it.
        std::string name = kTopCellName;
        // Tries the plain name, then the name with _1, _2 and so on until no cell has it.
        for (int n = 1; byName.count(name); ++n)
            name = std::string(kTopCellName) + "_" + std::to_string(n);
        const uint32_t handle = handles->NextHandle();
        if (handle == 0)
            return noHandle();
        auto top = std::make_unique<STRUCT_CELL>();
        top->CellName = name;
        top->Handle = handle;
        for (auto& entity : topLevel) {
            // These calls were passed over in the loop because their cell did not exist yet.
            if (entity->EntityType == ENTITY_INSTANCE)
                instances.emplace_back(top.get(), static_cast<STRUCT_INSTANCE*>(entity.get()));
            top->EntityList.push_back(std::move(entity));
        }
        byName.emplace(name, top.get());
        m_cells.push_back(std::move(top));
    }
    // Runs after the top cell is added, so that byName and instances are complete.
    return ResolveLocked(byName, instances);
}

// ---- CCIFDataFile ----

CCIFDataFile::CCIFDataFile()
    : m_workers("CCIFDataFile", m_cache, m_flow,
                [this](const ImportPiece& piece, std::vector<ImportResult>& results) {
                    return ParsePiece(piece, results);
                })
{
}

// Stops the workers while the cache and the flow they were given still exist.
CCIFDataFile::~CCIFDataFile() { UnInit(); }

bool CCIFDataFile::Init()
{
    if (!m_workers.Init()) {
        Log()->Write(LOG_ERROR, "CCIFDataFile::Init Start Workers Failed!");
        return false;
    }
    return true;
}

void CCIFDataFile::UnInit() { m_workers.UnInit(); }

// Runs on the workers and touches no member but the cache, so pieces can be parsed side by side. A
// bad command does not stop the loop: the rest still fill their places, and the piece as a whole
// returns false.
bool CCIFDataFile::ParsePiece(const ImportPiece& piece, std::vector<ImportResult>& results)
{
    // Sized up front, so that a command that fails or draws nothing still has its entry and later
    // ones keep their numbers.
    results.resize(piece.count);
    const char* data = reinterpret_cast<const char*>(piece.buffer->GetData());
    const uint32_t size = piece.buffer->GetSize();
    uint32_t start = 0;
    uint32_t index = 0;
    bool ok = true;
    uint64_t line = piece.firstLine;  // the line at start
    CCifCommandScan scan;
    while (start < size && index < piece.count) {
        const uint32_t end = static_cast<uint32_t>(CifCommandEnd(data, start, size, scan));
        if (end == 0)
            break;
        CCIFParse parse;
        if (!parse.ParseOneCmd(data + start, end - start)) {
            ok = false;
            // Told by the line the command begins on (past the blanks before it).
            const size_t first = start + CifCommandFirstByte(data + start, end - start);
            const uint64_t at = line + static_cast<uint64_t>(std::count(data + start, data + first, '\n'));
            m_cache.SetFailure("第" + std::to_string(at) + "行：" + (parse.GetFailure() ? parse.GetFailure() : "命令格式错误"),
                               at);
        }
        // Counted after the message was built, since line must still mean the start of the command
        // there.
        line += static_cast<uint64_t>(std::count(data + start, data + end, '\n'));
        results[index].entity = parse.TakeEntity();
        results[index].unit = parse.GetUnit();
        ++index;
        start = end;
    }
    // Finding fewer commands than SplitDeal counted is a failure too, even if each of them parsed.
    return ok && index == piece.count;
}

// Copies the bytes into a buffer of the pool, so the caller may erase them from its own. The
// counters move on after the copy has succeeded; a refused piece is thus not among the commands
// OpenCIFFile waits for.
bool CCIFDataFile::QueueCommands(const char* data, uint32_t size, uint32_t count)
{
    CDataBuffer* buffer = m_workers.GetBuffer();
    if (!buffer || !buffer->Append(data, size)) {
        Log()->Write(LOG_ERROR, "CCIFDataFile::SplitDeal Get Buffer Failed! Size:%u", size);
        m_workers.PutBuffer(buffer);
        return false;
    }
    ImportPiece piece;
    // With 40 commands queued so far, a piece of 3 takes the numbers 41 to 43.
    piece.firstSequence = m_uiSequence + 1;
    piece.count = count;
    piece.buffer = buffer;
    piece.firstLine = m_ullLines + 1;
    m_uiSequence += count;
    // Counted here and not by the workers, so the first line of the next piece is known before
    // this one is parsed.
    m_ullLines += static_cast<uint64_t>(std::count(data, data + size, '\n'));
    m_workers.Queue(piece);
    return true;
}

// Queues the whole commands in pending and leaves the unfinished tail there, to be completed by
// the next chunk.
bool CCIFDataFile::SplitDeal(CDataBuffer& pending)
{
    const char* data = reinterpret_cast<const char*>(pending.GetData());
    const uint32_t size = pending.GetSize();
    if (!data || size == 0) {
        Log()->Write(LOG_ERROR, "CCIFDataFile::SplitDeal CurrentContent Error!");
        return true;
    }
    uint32_t pieceStart = 0;
    uint32_t commandStart = 0;
    uint32_t count = 0;
    CCifCommandScan scan;
    auto tooLong = [&] {
        Log()->Write(LOG_ERROR, "CCIFDataFile::SplitDeal Command Too Long! Limit:%u", kMaxCommandBytes);
        // Told by the line the comment or command begins on.
        const uint64_t at = commandStart + (scan.InComment() ? scan.CommentStart() : scan.CommandStart());
        const uint64_t line = m_ullLines + 1 + static_cast<uint64_t>(std::count(data + commandStart, data + at, '\n'));
        m_cache.SetFailure("第" + std::to_string(line) + "行：" +
                               (scan.InComment() ? "注释没有结束" : "命令超过 " + std::to_string(kMaxCommandBytes >> 20) + " MB"),
                           line);
        return false;
    };
    for (;;) {
        const uint32_t end = static_cast<uint32_t>(CifCommandEnd(data, commandStart, size, scan));
        if (end == 0)
            break;
        // Tested before commandStart moves on, so the message names the line of the long command
        // and not of the one after it.
        if (end - commandStart > kMaxCommandBytes)
            return tooLong();
        ++count;
        commandStart = end;
        // Cuts at the first command end at or past kPieceBytes, so a piece exceeds that size by
        // less than one command.
        if (commandStart - pieceStart >= kPieceBytes) {
            if (!QueueCommands(data + pieceStart, commandStart - pieceStart, count))
                return false;
            pieceStart = commandStart;
            count = 0;
        }
    }
    // The remaining whole commands go out as a smaller piece, since the erase below removes them
    // from pending.
    if (count > 0 && !QueueCommands(data + pieceStart, commandStart - pieceStart, count))
        return false;
    // Bounds the tail as well: without this, a file with no further semicolon would be gathered in
    // pending chunk after chunk.
    if (size - commandStart > kMaxCommandBytes)
        return tooLong();
    // Comes last because data points into pending.
    pending.EraseFront(commandStart, CDataBuffer::KIND_BYTE);
    return true;
}

bool CCIFDataFile::OpenCIFFile(const std::string& path)
{
    if (!m_workers.IsStarted()) {
        Log()->Write(LOG_ERROR, "CCIFDataFile::OpenCIFFile Not Init! FilePath:%s", path.c_str());
        return false;
    }
    CStatistics statistics;
    statistics.Start();
    // The cache and the numbering start over together: the merge takes slot 0 for command 1.
    m_cache.Clear();
    m_uiSequence = 0;
    m_ullLines = 0;
    CDataBuffer pending(kReadBytes + 65536, 64u * 1024 * 1024);
    const int64_t read = ReadInChunks(
        path, "CCIFDataFile::OpenCIFFile", m_flow, m_uiReadBytes, pending,
        [this](CDataBuffer& buffer) { return SplitDeal(buffer); }, [] { return false; });
    // A negative result is a failed read, 0 a file without content.
    bool ok = read >= 0;
    const bool anyRead = read > 0;
    if (ok && !anyRead)
        SplitDeal(pending);  // logs the empty content
    if (ok) {
        // After the last ';' only the end command may stand ("E", as most writers leave it, or
        // "End"); anything else is a file cut off in mid-command, or a comment never closed.
        const char* rest = reinterpret_cast<const char*>(pending.GetData());
        // An empty buffer may have no data pointer; the scan then gets size 0.
        const uint32_t restSize = rest ? pending.GetSize() : 0;
        CCifCommandScan scan;
        bool ended = false;
        scan.Feed(rest, restSize, ended);
        auto lineOf = [&](uint64_t at) {
            return m_ullLines + 1 + static_cast<uint64_t>(std::count(rest, rest + at, '\n'));
        };
        // The first letter alone decides. This command was not queued and so has no marker; the
        // flag tells MergeEntity that the file did end.
        if (scan.InCommand() && rest[scan.CommandStart()] == 'E') {
            m_cache.SetEndAfterLastCommand(true);
        } else if (scan.InComment()) {
            const uint64_t line = lineOf(scan.CommentStart());
            Log()->Write(LOG_ERROR, "CCIFDataFile::OpenCIFFile Comment Not Closed! FilePath:%s, Line:%llu", path.c_str(),
                         static_cast<unsigned long long>(line));
            m_cache.SetFailure("第" + std::to_string(line) + "行：注释没有结束", line);
            ok = false;
        } else if (scan.InCommand()) {
            const uint64_t line = lineOf(scan.CommandStart());
            Log()->Write(LOG_ERROR, "CCIFDataFile::OpenCIFFile File Ends In A Command! FilePath:%s, Line:%llu",
                         path.c_str(), static_cast<unsigned long long>(line));
            m_cache.SetFailure("第" + std::to_string(line) + "行：文件在命令中途结束", line);
            ok = false;
        }
    }
    // Waits even after a failed read, because queued pieces may still be delivering results to the
    // cache that is cleared below.
    m_cache.WaitEntityCount(m_uiSequence);
    if (m_cache.IsParseFailed()) {
        Log()->Write(LOG_ERROR, "CCIFDataFile::OpenCIFFile Command Parse Failed! FilePath:%s", path.c_str());
        ok = false;
    }
    if (ok && !m_cache.MergeEntity(m_layerMap))
        ok = false;
    // A file that failed at any stage leaves no partial cells behind.
    if (!ok)
        m_cache.Clear();
    if (const ImportLayerMerges merges = m_layerMap.GetMerges(); ok && merges.Any())
        Log()->Write(LOG_WARN, "CCIFDataFile::OpenCIFFile Layers Merged! FilePath:%s, %s", path.c_str(),
                     merges.Text().c_str());
    statistics.FileFinish(path, ok);
    return ok;
}

}  // namespace Travine
