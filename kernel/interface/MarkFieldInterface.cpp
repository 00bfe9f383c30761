/*
 * Serves the mark-field panels by passing each request to one shared manager object and adapting
 * types at the boundary, where some bool results become 1 or 0. Two file-local helpers fetch the
 * manager, and through it the object with the settings and point lists, anew for each request, so
 * nothing is cached here. Building, scanning and deleting go to the manager itself, while settings
 * and table data are read and written in its info object. File access runs through a short-lived
 * file object bound to the same manager.
 */
#include "interface/MarkFieldInterface.h"

#include "imaging/MarkFieldFile.h"

namespace Travine {
namespace {

std::shared_ptr<CMarkFieldMgrImpl> Marks()
{
    return CMarkFieldMgrImpl::GetInstance();
}

// The shared_ptr from Marks() is released on return, so the reference relies on the singleton's
// own ownership to stay valid.
CMarkFieldInfo& Info()
{
    return Marks()->GetMarkFieldInfo();
}

}  // namespace

CTravineMarkFieldInterface* CTravineMarkFieldInterface::GetInstance()
{
    static CTravineMarkFieldInterface instance;
    return &instance;
}

int CTravineMarkFieldInterface::AutoCreateMarkField(uint16_t mode)
{
    return Marks()->AutoCreateMarkField(mode);
}

bool CTravineMarkFieldInterface::ManualCreateMarkField(uint16_t mode)
{
    return Marks()->ManualCreateMarkField(mode);
}

uint16_t CTravineMarkFieldInterface::GetMarkFieldCreateMode()
{
    return uint16_t(Info().GetMarkMode());
}

void CTravineMarkFieldInterface::SetMarkFieldKind(uint8_t kind)
{
    Info().SetMainField(kind);
}

MarkCreateParam* CTravineMarkFieldInterface::GetMarkFieldCreateParam(MarkCreateParam* out)
{
    if (out)
        *out = Info().GetAutoMarkParam();
    return out;
}

// Reads the manual settings that SaveMarkFieldCreateParam writes; the Get and Set pair works on
// the automatic ones. With a null out the getter is not called, so its effect on the current
// settings is skipped too.
MarkCreateParam* CTravineMarkFieldInterface::LoadMarkFieldCreateParam(MarkCreateParam* out)
{
    if (out)
        *out = Info().GetManualMarkParam();
    return out;
}

void CTravineMarkFieldInterface::SetMarkFieldCreateParam(const MarkCreateParam& param)
{
    Info().SetAutoMarkParam(param);
}

void CTravineMarkFieldInterface::SaveMarkFieldCreateParam(const MarkCreateParam& param)
{
    Info().SetManualMarkParam(param);
}

MarkMatrixParam* CTravineMarkFieldInterface::GetMarkArrayParam(MarkMatrixParam* out)
{
    if (out)
        *out = Info().GetMarkMatrixParam();
    return out;
}

void CTravineMarkFieldInterface::SetMarkArrayParam(const MarkMatrixParam& param)
{
    Info().SetMarkMatrixParam(param);
}

MarkFieldMap* CTravineMarkFieldInterface::GetMarkFieldMap(MarkFieldMap* out)
{
    if (out)
        *out = Info().GetUIMarkInfoArray();
    return out;
}

bool CTravineMarkFieldInterface::IsMarkFieldEmpty()
{
    // Asks the mark array, not the UI array that GetMarkFieldMap copies, so that map can hold
    // points while this returns true.
    return Info().GetMarkInfoArray().empty();
}

void CTravineMarkFieldInterface::UpdateUIMark2Mark(const MarkFieldMap& points)
{
    Info().SetUIMarkInfoArray(points);
}

void CTravineMarkFieldInterface::SetMarks(const std::vector<EDFIdealMark>& idealMarks)
{
    Marks()->setMarks(idealMarks);
}

void CTravineMarkFieldInterface::DeleteMarkField(uint32_t listId)
{
    Marks()->DeleteMarkField(listId);
}

void CTravineMarkFieldInterface::ClearMarkField()
{
    Marks()->ClearMarkField();
}

bool CTravineMarkFieldInterface::FlashMarkInImage(uint32_t markId)
{
    // The result says only that the request was passed on, not that a mark flashed.
    Marks()->FlashMark(markId);
    return true;
}

uint16_t CTravineMarkFieldInterface::MarkFieldScanMark(uint16_t scanMode, uint32_t listId)
{
    return Marks()->MarkFieldScanMark(scanMode, listId) ? 1 : 0;
}

void CTravineMarkFieldInterface::ContinueScaning()
{
    Marks()->ContinueScaning();
}

bool CTravineMarkFieldInterface::StopScaning()
{
    return Marks()->StopScaning();
}

int CTravineMarkFieldInterface::ReadMarkFieldFile(const std::string& path)
{
    // The temporary shared_ptr lives until the end of the full expression, so the raw pointer
    // stays valid for the whole read.
    return CMarkFieldFile(Marks().get()).ReadMarkFieldFile(path) ? 1 : 0;
}

int CTravineMarkFieldInterface::WriteMarkFieldFile(const std::string& path, std::string* reason)
{
    return CMarkFieldFile(Marks().get()).WriteMarkFieldFile(path, reason) ? 1 : 0;
}

void CTravineMarkFieldInterface::SetTravineMarkFieldMgrUIEvent(std::shared_ptr<ITravineMarkFieldMgrUIEvent> receiver)
{
    Marks()->SetTravineMarkFieldMgrUIEvent(std::move(receiver));
}

}  // namespace Travine
