/*
 * Gives the design-library window its access to master structures. Changes to the library (create,
 * delete, rename) and the event receiver go to the manager, while listings and document links go
 * straight to the manager's cache.
 */
#include "interface/DataBaseInterface.h"

namespace Travine {

CTravineDataBaseInterface* CTravineDataBaseInterface::GetInstance()
{
    static CTravineDataBaseInterface instance;
    return &instance;
}

int CTravineDataBaseInterface::CreateMasterStruct(const std::string& path)
{
    return CDataBaseMgr::GetInstance()->CreateMasterStruct(path);
}

int CTravineDataBaseInterface::DeleteMasterStruct(const std::string& path)
{
    return CDataBaseMgr::GetInstance()->DeleteMasterStruct(path);
}

int CTravineDataBaseInterface::RenameMasterStruct(const std::string& path, const std::string& newName)
{
    return CDataBaseMgr::GetInstance()->RenameMasterStruct(path, newName);
}

std::vector<DataBaseMasterStructRecord>& CTravineDataBaseInterface::GetAllMasterStruct(
    std::vector<DataBaseMasterStructRecord>& structs)
{
    // Assignment replaces whatever the vector held, so records from an earlier call do not pile
    // up. The reference returned is the caller's own vector.
    structs = CDataBaseMgr::GetInstance()->GetCache().GetAllMasterStructs();
    return structs;
}

bool CTravineDataBaseInterface::IsDataBaseObject(uint32_t entityOperationObjectId)
{
    return CDataBaseMgr::GetInstance()->GetCache().HasMasterStruct(entityOperationObjectId);
}

void CTravineDataBaseInterface::SetOpenedMasterStruct(uint32_t entityOperationObjectId, const std::string& path)
{
    CDataBaseMgr::GetInstance()->GetCache().SetMasterStructInfo(entityOperationObjectId, path);
}

void CTravineDataBaseInterface::SetTravineDataBaseUIEvent(std::shared_ptr<ITravineDataBaseUIEvent> receiver)
{
    // The parameter is already this call's own reference, so moving it on avoids a second count
    // change.
    CDataBaseMgr::GetInstance()->SetUIEventReceiver(std::move(receiver));
}

}  // namespace Travine
