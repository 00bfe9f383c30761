#pragma once
// EventDispatch: the process-wide relay between the kernel's exposure, arbitrary-curve and
// scan-field listener interfaces and the panels. The kernel keeps one receiver per interface;
// the relay is that receiver and fans every callback out to the panels registered with it. It
// is also the panels' door to the exposure and scan-field facades.
//
// Listeners: five slots, each with a setter (a later call replaces the listener) and a remover
// (clears the slot only while it still holds the listener given). The relay owns none of them.
// Slots are set, removed and delivered to under one recursive mutex: a remover returns only
// when no delivery to the removed listener is running, so a panel may remove itself in its
// destructor while a kernel thread delivers; a listener that calls the relay from inside a
// delivery (same thread) does not deadlock. Listeners are called on the kernel's thread (the
// exposure worker, the conversion worker, the link's dispatch thread, or the GUI thread for
// events raised inside a request) and must not wait for the GUI thread: they only emit queued
// signals.
//
// Requester flag: requests that start, stop or recompute something take a bool requester
// (true: the overlay workflow asks), stored before the kernel is called, so that a tip raised
// inside the call already reaches the requester. While it is true, exposure tips and progress
// go to the overlay's exposure listener alone (dropped when there is none); otherwise to the
// exposure panel's listener. A start that is refused puts the flag back once its refusal tip
// has reached the asker.
//
// Lifetime: built on first use by instance() (normally a panel's constructor after the kernel
// started), registered with the kernel through non-owning pointers, and never destroyed, so a
// kernel thread still delivering at process exit never reaches a freed relay.

#include "exposure/ExposureControl.h"
#include "exposure/ExposureControlInfo.h"
#include "exposure/ScanFieldAdjust.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {
class CTravineExposureInterface;
}

class EventDispatch : public Travine::ITravineScanFieldAdjustUIEvent,
                      public Travine::ITravineExposureUIEvent,
                      public Travine::ITravineArbtraExposureUIEvent {
public:
    static EventDispatch* instance();

    EventDispatch(const EventDispatch&) = delete;
    EventDispatch& operator=(const EventDispatch&) = delete;

    // ---- listener registry (GUI thread) ----
    void setArbtraExposureListener(Travine::ITravineArbtraExposureUIEvent* listener);
    void removeArbtraExposureListener(Travine::ITravineArbtraExposureUIEvent* listener);
    void setExposureListener(Travine::ITravineExposureUIEvent* listener);
    void removeExposureListener(Travine::ITravineExposureUIEvent* listener);
    void setOverlayExposureListener(Travine::ITravineExposureUIEvent* listener);
    void removeOverlayExposureListener(Travine::ITravineExposureUIEvent* listener);
    void setOverlayScanFieldListener(Travine::ITravineScanFieldAdjustUIEvent* listener);
    void removeOverlayScanFieldListener(Travine::ITravineScanFieldAdjustUIEvent* listener);
    void setScanFieldListener(Travine::ITravineScanFieldAdjustUIEvent* listener);
    // While the slot holds listener, hands it to successor (null: clears it) in one step, so no
    // notification falls between the two.
    void removeScanFieldListener(Travine::ITravineScanFieldAdjustUIEvent* listener,
                                 Travine::ITravineScanFieldAdjustUIEvent* successor = nullptr);

    // True when the last request that carried a requester came from the overlay workflow.
    bool overlayRequest() const { return m_bOverlayRequest.load(); }

    // ---- kernel callbacks: delivered on the calling thread ----
    // To the overlay's scan-field listener, then the panel's, with the same text.
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override;
    // To the scan-field panel only.
    void UpdateBeamParkPositionEvent() override;
    // To the exposure panel, then the overlay's exposure listener.
    void ExposureUIParamUpdateEvent() override;
    // To the exposure panel only.
    void TRV2EDFOverEvent() override;
    // By the requester flag.
    void ExposureTipEvent(const std::string& tip) override;
    void ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex, int32_t elementNum,
                               int32_t elementIndex, int16_t colNum, int16_t rowNum, int16_t currentRow,
                               int16_t currentCol) override;
    // To the overlay's exposure listener only.
    void ExposureFieldChangeEvent(int a, int b, int c, int d) override;
    // Field reports go to the overlay panel only: it releases them while it is registered.
    bool ReleasesExposureField() const override;
    // To the exposure panel only, with copies of the texts.
    void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                           bool allStatistics, int percent, int current, int maximum) override;
    // To the arbitrary-curve form.
    void ArbtraExposureOverEvent(bool succeed, int currentFrame) override;

    // ---- requests (GUI thread), each passed through to one facade operation ----
    // Sends a point file as arbitrary-curve frames; false when the control refuses.
    virtual bool ArbtraExposureFile(std::string filePath, int pointsPerFrame, int totalPoints);
    // Solves the record in place for the quantity changed (type 1 area, 2 line, 3 dot).
    void ComputeExposureParam(short type, short kind, Travine::ExposureControlInfo& info);
    // Stores the record when it is consistent: nonzero accepted, 0 refused.
    int CalculateExposureParam(short type, const Travine::ExposureControlInfo& info);
    void GetExposureControlInfo(Travine::ExposureControlInfo& out);
    Travine::ExposureControlInfo GetExposureControlInfo();
    // Refreshed from the exposure database.
    void GetExposureLayers(std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& out);
    // The exposure control's layer items as they stand (selection and file paths as last built
    // or handed over); nothing is rebuilt.
    void GetCurrentExposureLayers(std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& out);
    void SetExposureLayers(const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& layers);
    // The layer id of the next single-field exposure.
    void SetExposureOption(int option);
    bool ResetExposureFlag(bool overlay);
    // Queue a job; false (with the tip "已开始曝光,请等待曝光结束" raised inside the call)
    // while one runs.
    bool SingleFieldExposure(bool overlay);
    bool MultipleFieldExposure(bool overlay);
    // The checked layers as one start, without field reports (a task's exposure layers).
    bool SelectedLayersExposure(bool overlay);
    void StopExposure(bool overlay);
    // A job of the last start is queued or under way.
    bool IsExposureRunning();
    // Corrections of the current field kind from the confirmed marks; false without marks.
    bool CalculateScanFieldAdjust(bool overlay);
    // Identity corrections for the current field kind, sent; false (nothing changed) when the
    // send failed.
    bool ResetScanFieldAdjust(bool overlay);
    // Stores the modification as the current kind's, then folds and sends it; the send's result.
    bool SendScanFieldAdjust(bool overlay, const Travine::ScanFieldModifyParam& modify);
    // Stores the beam park positions and sends the current kind's.
    void SetScanFieldAdjustInfo(bool overlay, const Travine::BeamParkPosition& park);
    void GetScanFieldModifyParam(Travine::ScanFieldModifyParam& out);
    void GetScanFieldAdjustParam(Travine::ScanFieldAdjustParam& out);
    void GetScanFieldAdjustInfo(Travine::BeamParkPosition& out);

protected:
    EventDispatch();
    // Never runs for the process-wide relay.
    ~EventDispatch() override = default;

private:
    // A start of the exposure facade; its news goes to the overlay panel when overlay is set.
    bool StartExposure(bool overlay, bool (Travine::CTravineExposureInterface::*start)());
    // Tip and progress routing by the requester flag; call(listener) delivers to one listener.
    template <typename Call>
    void deliverByRequester(Call call);

    mutable std::recursive_mutex m_mutex;  // the five slots and every delivery
    Travine::ITravineScanFieldAdjustUIEvent* m_pOverlayScanFieldListener = nullptr;
    Travine::ITravineScanFieldAdjustUIEvent* m_pScanFieldListener = nullptr;
    Travine::ITravineExposureUIEvent* m_pOverlayExposureListener = nullptr;
    Travine::ITravineExposureUIEvent* m_pExposureListener = nullptr;
    Travine::ITravineArbtraExposureUIEvent* m_pArbtraExposureListener = nullptr;
    std::atomic<bool> m_bOverlayRequest{false};
    // While a start is asked with an exposure running: the thread asking and who asks. The
    // refusal that start raises on that thread goes to the asker; the running exposure's news
    // on its worker stay with whoever started it.
    std::atomic<std::thread::id> m_refusedStartThread{};
    std::atomic<bool> m_bRefusedStartOverlay{false};
};
