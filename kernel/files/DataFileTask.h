#pragma once
// One task of the data-file worker (CDataFileMgr): its kind, the document and cell it works on,
// its file and, for a bitmap import, where and how the picture goes into the cell.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

// The task kinds and the extensions (lower case) each one handles.
enum DataFileTaskType : uint16_t {
    DATA_FILE_TASK_READ = 1,      // ".trv", ".cif", ".gds" into a document
    DATA_FILE_TASK_WRITE = 2,     // ".trv" from a document
    DATA_FILE_TASK_EDF2CIF = 3,   // ".edf" to CIF text
    DATA_FILE_TASK_IMPORT = 4,    // ".trv", ".cif", ".gds" into the design database; ".bmp" into a cell
    DATA_FILE_TASK_EDF2GDS = 5,   // a list of ".edf" files to GDSII
};

struct DataFileTask {
    uint16_t TaskType = 0;
    // The document of a read, a write or a bitmap import; 0 for other kinds.
    uint32_t EntityOperationObjectID = 0;
    // Read: the cell whose name the listener receives (0: the cell the project opens at);
    // write: the cell open in the editor, recorded in the project (0: none); bitmap import: the
    // target.
    uint32_t CellHandle = 0;
    // The file (registered by the poster); unused by kind 5.
    std::string FilePath;
    // Kind 5: the EDF files, each registered by the poster. Kept apart so that no path is ever
    // joined or cut at commas.
    std::vector<std::string> FilePaths;
    // Read: a design-database entry, so the document is linked to it. Write: a design-database
    // document is being closed and is destroyed after a successful save.
    bool IsDataBase = false;
    // Write: a copy of the document (a mark saved into the library): the document keeps its
    // unsaved state, since its edits are still in no file of its own.
    bool IsCopy = false;
    // Bitmap import: top-left corner (U, V), size of the whole picture, dose of every shape,
    // layer (0 to 63) and datatype, and the grey value that counts as a set pixel.
    double uPos = 0.0;
    double vPos = 0.0;
    double width = 0.0;
    double height = 0.0;
    double dose = 0.0;
    int layer = 0;
    int datatype = 0;
    int GreyLevel = 0;
};

}  // namespace Travine
