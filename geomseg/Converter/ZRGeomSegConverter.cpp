/*
 * Carries one conversion through a fixed chain of numbered steps, each a call on the database
 * under the same result name. Either form of Convert sets that name and a fresh context, then
 * chooses the database: the source set's own, or the one a field database supplies. RunSteps
 * resets the result's tables and calls ExecCurrentStep until the step number reaches Completed or
 * a code other than 0 comes back. Step number, database pointer, name and context are members that
 * these calls share, so one converter can run only one conversion at a time.
 */
#include "ZRGeomSegConverter.h"

using namespace ZRConvertSteps;

// The step number indexes the table, so its order must follow the step constants: 18 entries for 0
// to 17. The bound 17 also appears in ExecCurrentStep, as range check and as divisor of the
// percentage, and must change with the table.
const char* ZRGeomSegConverter::Label(int32_t step) {
    static const char* labels[] = {"Start",
                                   "InterSectionWithMainField",
                                   "CreateTableInterSections",
                                   "CreateTableIndependent",
                                   "CreateTableMergeGroups",
                                   "CreateTableMergedShapes",
                                   "UpdateTableIndependent",
                                   "CreateTableMainFieldShapes",
                                   "CreateTableSubFieldShapes",
                                   "CreateTableReverseField",
                                   "MergeSmallCircleToSubField",
                                   "ReverseSubFieldShapes",
                                   "CreateFinalTable",
                                   "TrapezoidalCutting",
                                   "MergeSmallCircleToNewShapes",
                                   "UpdateNewShapes",
                                   "UpdateSubFiledNum",
                                   "Completed"};
    return step >= 0 && step <= 17 ? labels[step] : "NotSupport";
}

// A step that is not listed counts as threaded. When a listed step starts using workers, it has to
// leave this list.
bool ZRGeomSegConverter::OnConvertingThreadOnly(int32_t step) {
    switch (step) {
    case CreateTableIndependent:
    case CreateTableMergeGroups:
    case UpdateTableIndependent:
    case CreateTableMainFieldShapes:
    case CreateFinalTable:
    case MergeSmallCircleToNewShapes:
    case UpdateSubFiledNum: return true;
    default: return false;
    }
}

void ZRGeomSegConverter::Report(int32_t step, double percent) {
    if (m_observer) m_observer->OnProgress(step, percent);
}

int32_t ZRGeomSegConverter::RunSteps(ZRDBLib* lib) {
    // Lives until the function returns, so the calling thread gets its earlier worker count back
    // on success and failure alike.
    const ZRGeomSegSettings::ThreadWorkers workers(m_workers);
    m_lib = lib;
    m_step = Start;
    // The reset comes first, so the save after it stores the database with the result's tables
    // already replaced. If either fails, no step runs.
    int32_t code = lib->ResetTablesOf(newName);
    if (code == 0 && m_saves && !lib->SaveMemoryDb()) code = ZRErrSave;
    m_percent = 0.0;
    lib->SetProgressCallback(m_observer);
    if (code == 0) {
        Report(0, 0.0);
        for (;;) {
            // Completed is not executed here: the last working step has already reported 100
            // percent while moving m_step to 17. A failed final save still turns the outcome into
            // ZRErrSave after that report.
            if (m_step == Completed) {
                if (m_saves && !lib->SaveMemoryDb()) code = ZRErrSave;
                break;
            }
            code = ExecCurrentStep();
            // ExecCurrentStep moves m_step on even when its step failed, so only the returned code
            // ends the loop early.
            if (code != 0) break;
        }
    }
    ZRDBMemory::ReturnFreedHeap(true);
    return code;
}

ZRGeomSegShapes* ZRGeomSegConverter::Convert(ZRGeomSegShapes* org, const std::string& name) {
    newName = SanitizeName(name);
    pOrgShapes = org;
    m_result = nullptr;
    if (!org || !org->GetDBLib()) return nullptr;
    // The steps read this conversion's own copy of the options and observer, never the copy in
    // the shared source set, which another conversion may change at any time.
    org->SetOptions(m_options);
    // Replacing the whole context also restarts the dropped piece and area counts, which
    // DroppedPieces and DroppedArea read.
    m_ctx = ZRConvertContext{m_options, m_observer};
    const int32_t code = RunSteps(org->GetDBLib());
    m_result = new ZRGeomSegShapes(org->GetName(), newName);
    m_result->SetOptions(m_options);
    // An error the new set met while being built is kept; the step code fills in only when there
    // is none. The set is returned after a failed conversion too, so callers must check lastError
    // and not just for null.
    if (m_result->lastError == 0) m_result->lastError = code;
    return m_result;
}

ZRGeomSegShapes* ZRGeomSegConverter::Convert(ZRGeomSegShapes* org, const std::string& name, ZRFieldDatabase& field) {
    newName = SanitizeName(name);
    pOrgShapes = org;
    m_result = nullptr;
    if (!org || !org->GetDBLib() || field.State() != 0) return nullptr;
    m_ctx = ZRConvertContext{m_options, m_observer};
    // Corners from origin and size: an x origin of 1000 with size 500 spans 1000 to 1500.
    const ZRExtent mainField{m_options.mainFieldOriginX, m_options.mainFieldOriginY,
                             m_options.mainFieldOriginX + m_options.mainFieldSizeX,
                             m_options.mainFieldOriginY + m_options.mainFieldSizeY};
    int32_t code = 0;
    // Without a database from Take no step runs, and the code handed to it ends up in lastError.
    if (ZRDBLib* lib = field.Take(*org->GetDBLib(), mainField, newName, code)) {
        lib->SetOptions(m_options);
        code = RunSteps(lib);
    }
    m_result = new ZRGeomSegShapes(*field.Memory(), org->GetName(), newName);
    m_result->SetOptions(m_options);
    if (m_result->lastError == 0) m_result->lastError = code;
    return m_result;
}

int32_t ZRGeomSegConverter::ExecCurrentStep() {
    const int32_t step = m_step;
    // RunSteps sets m_lib; the source set's database serves a step that is run directly before any
    // conversion did so.
    ZRDBLib* lib = m_lib ? m_lib : pOrgShapes ? pOrgShapes->GetDBLib() : nullptr;
    const std::string text = std::string(": pOrgShapes->Name:") + (pOrgShapes ? pOrgShapes->GetName() : "") +
                             " pOrgShapes->tbName:" + (pOrgShapes ? pOrgShapes->GetTbName() : "") + " newName:" + newName;
    int32_t code = 0;
    if (step < 0 || step > 17) {
        ZRLOG(1, std::string("NotSupport") + text);
        code = ZRErrConverter;
    } else if (step == Start || step == Completed) {
        ZRLOG(1, std::string(Label(step)) + text);
    } else if (!lib) {
        code = ZRErrConverter;
    } else {
        ZRLOG(1, std::string(Label(step)) + text);
        switch (step) {
        case InterSectionWithMainField: code = lib->InterSectionWithMainField(newName, m_ctx); break;
        case CreateTableInterSections: code = lib->CreateTableInterSections(newName, m_ctx); break;
        case CreateTableIndependent: code = lib->CreateTableIndependent(newName, m_ctx); break;
        case CreateTableMergeGroups: code = lib->CreateTableMergeGroups(newName, m_ctx); break;
        case CreateTableMergedShapes: code = lib->CreateTableMergedShapes(newName, m_ctx); break;
        case UpdateTableIndependent: code = lib->UpdateTableIndependent(newName, m_ctx); break;
        case CreateTableMainFieldShapes: code = lib->CreateTableMainFieldShapes(newName, m_ctx); break;
        case CreateTableSubFieldShapes: code = lib->CreateTableSubFieldShapes(newName, m_ctx); break;
        case CreateTableReverseField: code = lib->CreateTableReverseField(newName, m_ctx); break;
        case MergeSmallCircleToSubField: code = lib->MergeSmallCircleToSubField(newName, m_ctx); break;
        case ReverseSubFieldShapes: code = lib->ReverseSubFieldShapes(newName, m_ctx); break;
        case CreateFinalTable: code = lib->CreateFinalTable(newName); break;
        case TrapezoidalCutting: code = lib->TrapezoidalCutting(newName, m_ctx); break;
        case MergeSmallCircleToNewShapes: code = lib->MergeSmallCircleToNewShapes(newName, m_ctx); break;
        case UpdateNewShapes: code = lib->UpdateNewShapes(newName, m_ctx); break;
        case UpdateSubFiledNum: code = lib->UpdateSubFiledNum(newName, m_ctx); break;
        default: break;
        }
        if (!OnConvertingThreadOnly(step)) ZRDBMemory::ReturnFreedHeap(false);
        // The end line spells this one step differently from its start line, so a log search for
        // either spelling finds only one of the two.
        ZRLOG(1, std::string(step == CreateTableMainFieldShapes ? "CreateMainTableFieldShapes" : Label(step)) + text +
                     " End err:" + std::to_string(code));
    }
    if (code != 0) {
        Report(step, 100.0);
        ZRLOG(3, std::string("ZRGeomSegConverter::ExecCurrentStep") + ConvertStepName(step));
    }
    // An unknown step number is left unchanged, so calling again gives the same error.
    if (step != Completed && step >= 0 && step <= 17) {
        int32_t next = step + 1;
        // Reverse tone runs steps 9 to 11 and skips 14; normal tone jumps from 8 to 12 and runs
        // 14.
        if (m_options.isReverseTone) {
            if (step == TrapezoidalCutting) next = UpdateNewShapes;
        } else {
            if (step == TrapezoidalCutting) next = MergeSmallCircleToNewShapes;
            if (step == CreateTableSubFieldShapes) next = CreateFinalTable;
        }
        m_step = next;
        // Progress follows the step number, not the time spent: in normal tone it leaps from 47.1
        // percent at step 8 to 70.6 at step 12.
        m_percent = next * 100.0 / 17.0;
        Report(next, m_percent);
    } else if (step == Completed) {
        m_percent = 100.0;
        Report(Completed, 100.0);
    }
    return code;
}
