/*
 * Stands between the kernel's two facades and the panels. Callbacks come in through the overridden
 * listener methods and are handed on under one recursive mutex; requests go out through the facade
 * getters without taking it. Most callbacks have fixed receivers, but tips and progress pass
 * through deliverByRequester, which picks the receiver from flags that the request methods store.
 * A request therefore has to store its flag first and call the facade second. The constructor
 * registers the relay with the kernel, so nothing is delivered until instance() has been called
 * once.
 */
#include "EventDispatch.h"

#include "ShellSingleton.h"
#include "interface/ExposureInterface.h"
#include "interface/ScanFieldAdjustInterface.h"

#include <memory>

using namespace Travine;

namespace {

// The facades are looked up at each use, so the relay keeps no pointer to them.
CTravineExposureInterface* Exposure() { return CTravineExposureInterface::GetInstance(); }
CTravineScanFieldAdjustInterface* ScanField() { return CTravineScanFieldAdjustInterface::GetInstance(); }

// The kernel keeps its receivers as shared pointers; the relay is never destroyed, so it hands
// over pointers that do not own it.
template <typename T>
std::shared_ptr<T> NonOwning(T* p) {
    // The empty deleter lets the kernel drop or replace its receiver without deleting the relay.
    // The constructor makes one such pointer per interface, each with its own reference count,
    // which works because none of them frees the object.
    return std::shared_ptr<T>(p, [](T*) {});
}

template <typename T>
void SetSlot(std::recursive_mutex& mutex, T*& slot, T* listener) {
    // A replacement waits here until a delivery on another thread has returned; after that the old
    // listener gets nothing more through this slot.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    slot = listener;
}

template <typename T>
void RemoveSlot(std::recursive_mutex& mutex, T*& slot, T* listener) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The comparison keeps a late removal from clearing a newer registration: with A set and then
    // B set, removing A leaves B in place.
    if (slot == listener) slot = nullptr;
}

}  // namespace

EventDispatch* EventDispatch::instance() {
    // Deliberately never deleted: kernel threads may still deliver at process exit.
    return GuardedInstance<EventDispatch>([] { return new EventDispatch(); });
}

EventDispatch::EventDispatch() {
    // The member initialisers have run by now, so a callback that arrives as soon as the kernel
    // holds the pointer finds null slots and returns without effect.
    Exposure()->SetTravineExposureUIEvent(NonOwning<ITravineExposureUIEvent>(this));
    Exposure()->SetTravineArbtraExposureUIEvent(NonOwning<ITravineArbtraExposureUIEvent>(this));
    ScanField()->SetTravineScanFieldAdjustUIEvent(NonOwning<ITravineScanFieldAdjustUIEvent>(this));
}

// ---- registry ----

void EventDispatch::setArbtraExposureListener(ITravineArbtraExposureUIEvent* listener) {
    SetSlot(m_mutex, m_pArbtraExposureListener, listener);
}
void EventDispatch::removeArbtraExposureListener(ITravineArbtraExposureUIEvent* listener) {
    RemoveSlot(m_mutex, m_pArbtraExposureListener, listener);
}
void EventDispatch::setExposureListener(ITravineExposureUIEvent* listener) {
    SetSlot(m_mutex, m_pExposureListener, listener);
}
void EventDispatch::removeExposureListener(ITravineExposureUIEvent* listener) {
    RemoveSlot(m_mutex, m_pExposureListener, listener);
}
void EventDispatch::setOverlayExposureListener(ITravineExposureUIEvent* listener) {
    SetSlot(m_mutex, m_pOverlayExposureListener, listener);
}
void EventDispatch::removeOverlayExposureListener(ITravineExposureUIEvent* listener) {
    RemoveSlot(m_mutex, m_pOverlayExposureListener, listener);
}
void EventDispatch::setOverlayScanFieldListener(ITravineScanFieldAdjustUIEvent* listener) {
    SetSlot(m_mutex, m_pOverlayScanFieldListener, listener);
}
void EventDispatch::removeOverlayScanFieldListener(ITravineScanFieldAdjustUIEvent* listener) {
    RemoveSlot(m_mutex, m_pOverlayScanFieldListener, listener);
}
void EventDispatch::setScanFieldListener(ITravineScanFieldAdjustUIEvent* listener) {
    SetSlot(m_mutex, m_pScanFieldListener, listener);
}
void EventDispatch::removeScanFieldListener(ITravineScanFieldAdjustUIEvent* listener,
                                            ITravineScanFieldAdjustUIEvent* successor) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A listener that has already been replaced changes nothing here, so its successor cannot push
    // out the newer registration.
    if (m_pScanFieldListener == listener) m_pScanFieldListener = successor;
}

// ---- callbacks ----

void EventDispatch::UpdateScanFieldAdjustParamEvent(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pOverlayScanFieldListener) m_pOverlayScanFieldListener->UpdateScanFieldAdjustParamEvent(text);
    // This slot is read only after the overlay's handler has returned. A handler that swaps the
    // panel's listener from inside, which the recursive mutex permits, thereby changes who gets
    // this same event.
    if (m_pScanFieldListener) m_pScanFieldListener->UpdateScanFieldAdjustParamEvent(text);
}

void EventDispatch::UpdateBeamParkPositionEvent() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pScanFieldListener) m_pScanFieldListener->UpdateBeamParkPositionEvent();
}

void EventDispatch::ExposureUIParamUpdateEvent() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pExposureListener) m_pExposureListener->ExposureUIParamUpdateEvent();
    if (m_pOverlayExposureListener) m_pOverlayExposureListener->ExposureUIParamUpdateEvent();
}

void EventDispatch::TRV2EDFOverEvent() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pExposureListener) m_pExposureListener->TRV2EDFOverEvent();
}

template <typename Call>
void EventDispatch::deliverByRequester(Call call) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Chooses the requester for this one event. Suppose an overlay run is under way (flag true)
    // and the exposure panel asks for a start: the refusal tip comes on the asking thread, matches
    // the stored id and reads false, so the panel gets it, while progress on the worker does not
    // match, reads true and goes to the overlay. With no refused start in progress the stored id
    // is the default one, which matches no running thread.
    const bool overlay = m_refusedStartThread.load() == std::this_thread::get_id() ? m_bRefusedStartOverlay.load()
                                                                                   : m_bOverlayRequest.load();
    if (overlay) {
        if (!m_pOverlayExposureListener) return;
        call(m_pOverlayExposureListener);
        // The overlay may have handed the exposure back inside its own handler.
        if (m_bOverlayRequest.load()) return;
    }
    if (m_pExposureListener) call(m_pExposureListener);
}

void EventDispatch::ExposureTipEvent(const std::string& tip) {
    // Capturing by reference is enough, since the lambda runs before deliverByRequester returns
    // and is not kept.
    deliverByRequester([&](ITravineExposureUIEvent* l) { l->ExposureTipEvent(tip); });
}

void EventDispatch::ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex,
                                          int32_t elementNum, int32_t elementIndex, int16_t colNum, int16_t rowNum,
                                          int16_t currentRow, int16_t currentCol) {
    deliverByRequester([&](ITravineExposureUIEvent* l) {
        l->ExposureProgressEvent(fileNum, fileIndex, txNum, txIndex, elementNum, elementIndex, colNum, rowNum,
                                 currentRow, currentCol);
    });
}

void EventDispatch::ExposureFieldChangeEvent(int a, int b, int c, int d) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pOverlayExposureListener) m_pOverlayExposureListener->ExposureFieldChangeEvent(a, b, c, d);
}

bool EventDispatch::ReleasesExposureField() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An empty slot answers false, the same as a listener that does not release the field. The
    // mutex is mutable so that this const query can lock it.
    return m_pOverlayExposureListener && m_pOverlayExposureListener->ReleasesExposureField();
}

void EventDispatch::EDFExportMsgEvent(const std::string& progress, const std::string& sub,
                                      const std::string& subFlag, bool allStatistics, int percent, int current,
                                      int maximum) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pExposureListener)
        m_pExposureListener->EDFExportMsgEvent(progress, sub, subFlag, allStatistics, percent, current, maximum);
}

void EventDispatch::ArbtraExposureOverEvent(bool succeed, int currentFrame) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pArbtraExposureListener) m_pArbtraExposureListener->ArbtraExposureOverEvent(succeed, currentFrame);
}

// ---- requests ----

bool EventDispatch::ArbtraExposureFile(std::string filePath, int pointsPerFrame, int totalPoints) {
    return Exposure()->ArbtraExposureFile(filePath, pointsPerFrame, totalPoints) != 0;
}

void EventDispatch::ComputeExposureParam(short type, short kind, ExposureControlInfo& info) {
    Exposure()->ComputeExposureParam(type, kind, info);
}

int EventDispatch::CalculateExposureParam(short type, const ExposureControlInfo& info) {
    return Exposure()->CalculateExposureParam(type, info);
}

void EventDispatch::GetExposureControlInfo(ExposureControlInfo& out) { Exposure()->GetExposureControlInfo(&out); }

ExposureControlInfo EventDispatch::GetExposureControlInfo() {
    ExposureControlInfo info;
    Exposure()->GetExposureControlInfo(&info);
    return info;
}

void EventDispatch::GetExposureLayers(std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& out) {
    Exposure()->GetExposureLayers(&out);
}

void EventDispatch::GetCurrentExposureLayers(std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& out) {
    Exposure()->GetCurrentExposureLayers(&out);
}

void EventDispatch::SetExposureLayers(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers) {
    Exposure()->SetExposureLayers(layers);
}

void EventDispatch::SetExposureOption(int option) { Exposure()->SetExposureOption(option); }

bool EventDispatch::ResetExposureFlag(bool overlay) {
    // The flag stays switched whatever the facade answers; among the requests only a refused start
    // puts it back.
    m_bOverlayRequest.store(overlay);
    return Exposure()->ResetExposureFlag();
}

// Shared by the three starts below, which differ only in the facade method they pass. The path is
// chosen by whether an exposure runs at this moment, but the result still comes from the facade's
// own answer.
bool EventDispatch::StartExposure(bool overlay, bool (Travine::CTravineExposureInterface::*start)()) {
    // A start while one runs is refused: its news, on the worker, stay with whoever started it
    // (or an overlay run would never hear its end), and only the refusal, raised inside the call
    // on this thread, goes to the asker. The flag is not switched meanwhile, so no progress of
    // the running exposure reaches the asker in between.
    if (Exposure()->IsExposureRunning()) {
        // Both values must stand before the start is called, because the refusal tip comes back
        // through deliverByRequester inside that call.
        m_bRefusedStartOverlay.store(overlay);
        m_refusedStartThread.store(std::this_thread::get_id());
        const bool started = (Exposure()->*start)();
        // The default id belongs to no thread, so later events on this thread are routed by the
        // general flag again.
        m_refusedStartThread.store(std::thread::id());
        if (started) m_bOverlayRequest.store(overlay);  // the running one ended just before
        return started;
    }
    // Switches the requester and remembers the previous one in a single step. It has to come
    // before the start, since the worker of an accepted job may report before the call returns.
    const bool before = m_bOverlayRequest.exchange(overlay);
    const bool started = (Exposure()->*start)();
    if (!started) m_bOverlayRequest.store(before);
    return started;
}

bool EventDispatch::SingleFieldExposure(bool overlay) {
    return StartExposure(overlay, &Travine::CTravineExposureInterface::SingleFieldExposure);
}

bool EventDispatch::MultipleFieldExposure(bool overlay) {
    return StartExposure(overlay, &Travine::CTravineExposureInterface::MultipleFieldExposure);
}

bool EventDispatch::SelectedLayersExposure(bool overlay) {
    return StartExposure(overlay, &Travine::CTravineExposureInterface::SelectedLayersExposure);
}

void EventDispatch::StopExposure(bool overlay) {
    // Stored first, so that a tip raised while stopping goes to whoever asked for the stop, even
    // when the other side started the run.
    m_bOverlayRequest.store(overlay);
    Exposure()->StopExposure();
}

bool EventDispatch::IsExposureRunning() { return Exposure()->IsExposureRunning(); }

bool EventDispatch::CalculateScanFieldAdjust(bool overlay) {
    m_bOverlayRequest.store(overlay);
    // The facade answers with a number here; nonzero becomes true.
    return ScanField()->CalculateScanFieldAdjust() != 0;
}

bool EventDispatch::ResetScanFieldAdjust(bool overlay) {
    m_bOverlayRequest.store(overlay);
    return ScanField()->ResetScanFieldAdjust();
}

bool EventDispatch::SendScanFieldAdjust(bool overlay, const ScanFieldModifyParam& modify) {
    m_bOverlayRequest.store(overlay);
    // Must precede the send, which takes no argument and can only work from what the facade
    // already holds. Nothing here takes the modification back when the send fails.
    ScanField()->SetScanFieldModifyParam(modify);
    return ScanField()->SendScanFieldAdjust();
}

void EventDispatch::SetScanFieldAdjustInfo(bool overlay, const BeamParkPosition& park) {
    m_bOverlayRequest.store(overlay);
    ScanField()->SetParkPosition(park);
}

void EventDispatch::GetScanFieldModifyParam(ScanFieldModifyParam& out) { ScanField()->GetScanFieldModifyParam(&out); }

void EventDispatch::GetScanFieldAdjustParam(ScanFieldAdjustParam& out) { ScanField()->GetScanFieldAdjustParam(&out); }

void EventDispatch::GetScanFieldAdjustInfo(BeamParkPosition& out) { ScanField()->GetParkPosition(&out); }
