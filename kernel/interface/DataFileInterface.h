#pragma once
// CTravineDataFileInterface: every file request of the user interface (open, save, import,
// convert) becomes a task of the data-file worker (CDataFileMgr). The facade checks the file,
// registers it as busy and queues the task; the worker does the work on its own thread,
// releases the path and answers through the ITravineDataFileEvent listener. A path whose task
// is still pending is refused, never queued twice. Paths are UTF-8 and travel unchanged
// (commas, blanks and any other character included). Calls come from the user-interface
// thread.

#include "files/DataFileMgr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

class CTravineDataFileInterface {
public:
    // The facade object, created on first use; never null.
    static CTravineDataFileInterface* GetInstance();

    // Reads a project, CIF or GDSII file (chosen by extension) into the document, which is
    // emptied first (its cell views stay). cellHandle names the cell whose name the listener
    // receives; isDataBase marks the opening of a design-library structure.
    bool OpenDataFile(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& path,
                      bool isDataBase);
    bool OpenTRVFile(uint32_t entityOperationObjectId, const std::string& path);
    bool OpenCIFFile(uint32_t entityOperationObjectId, const std::string& path);
    bool OpenGDSFile(uint32_t entityOperationObjectId, const std::string& path);
    bool OpenDataBase(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& path);

    // Writes the document to a project file. An existing file is left in place: the worker
    // replaces it only once the new file is complete, so a failed save keeps the old one.
    // openCell: the cell open in the editor, which the project reopens at (0: none recorded).
    bool SaveDataFile(uint32_t entityOperationObjectId, const std::string& path, uint32_t openCell = 0);
    bool SaveTRVFile(uint32_t entityOperationObjectId, const std::string& path, uint32_t openCell = 0);
    // Writes a copy of the document to a project file (a mark into the library): as SaveTRVFile,
    // but the document's edits still count as unsaved afterwards.
    bool SaveTRVCopy(uint32_t entityOperationObjectId, const std::string& path, uint32_t openCell = 0);
    // Why the document's last project-file save failed (refused here or by the writer), for the
    // user: short UTF-8 text ("磁盘空间不足" on a full disk), empty when not known. Forgotten
    // once taken.
    std::string TakeSaveFailure(uint32_t entityOperationObjectId);

    // Imports a project, CIF or GDSII file into the design library.
    bool ImportDataFile(const std::string& path);
    bool ImportDataBase(const std::string& path);
    // Imports a bitmap into a cell: top-left corner (U, V), size of the picture, dose, layer,
    // datatype and the grey value that counts as a set pixel go into the task unchanged.
    bool ImportBMPDataFile(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& path,
                           double uPos, double vPos, double width, double height, double dose, int32_t layer,
                           int32_t datatype, int32_t greyLevel);

    // One EDF file to CIF.
    bool TransDataFile(const std::string& path);
    bool EDF2CIF(const std::string& path);
    // EDF files to GDSII, in one task that carries the list itself. When a path is refused,
    // the paths of the list registered before it are released again and nothing is queued.
    bool TransDataFile(const std::vector<std::string>& paths);

    // What the last CIF or GDSII read into the document merged of its layers (layers past the
    // 64th, datatypes of one layer number); empty once taken.
    ImportLayerMerges TakeLoadLayerMerges(uint32_t entityOperationObjectId);
    // What the last project read into the document had to tell the user although it opened;
    // empty once taken.
    std::vector<std::string> TakeLoadWarnings(uint32_t entityOperationObjectId);
    // Why the last read or save of the document failed, and why the last import failed (UTF-8,
    // for the user; empty when only the log says why); forgotten once taken.
    std::string TakeFailure(uint32_t entityOperationObjectId);
    std::string TakeImportFailure();
    // Why the last EDF to CIF or GDSII export could not write its file ("磁盘空间不足"); empty
    // when the disk was not the cause; forgotten once taken.
    std::string TakeExportFailure();

    // The receiver of the worker's results (null removes it).
    void SetTravineDataFileEvent(std::shared_ptr<ITravineDataFileEvent> receiver);

private:
    // Registers the path and queues the write (copy: the document keeps its unsaved state).
    bool QueueSave(uint32_t entityOperationObjectId, const std::string& path, bool copy, uint32_t openCell = 0);
};

}  // namespace Travine
