#pragma once
// CTravineDataBaseInterface: the design-library window's door to the library's master
// structures (CDataBaseMgr) and to the links from open documents to the structure each shows
// (CDataBaseCache). Stateless; every call forwards and returns the manager's answer.

#include "files/DataBaseMgr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

class CTravineDataBaseInterface {
public:
    // The facade object, created on first use; never null.
    static CTravineDataBaseInterface* GetInstance();

    // 1 done, 0 refused (logged by the manager).
    int CreateMasterStruct(const std::string& path);
    int DeleteMasterStruct(const std::string& path);
    int RenameMasterStruct(const std::string& path, const std::string& newName);
    // Every master structure with its children, in path order.
    std::vector<DataBaseMasterStructRecord>& GetAllMasterStruct(std::vector<DataBaseMasterStructRecord>& structs);
    // Whether the document shows a master structure.
    bool IsDataBaseObject(uint32_t entityOperationObjectId);
    // Records which structure the document shows (a document linked already keeps its link).
    void SetOpenedMasterStruct(uint32_t entityOperationObjectId, const std::string& path);
    // The receiver of the library's changes (null removes it).
    void SetTravineDataBaseUIEvent(std::shared_ptr<ITravineDataBaseUIEvent> receiver);
};

}  // namespace Travine
