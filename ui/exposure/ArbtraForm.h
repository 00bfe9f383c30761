#pragma once
// ArbtraForm: the arbitrary-curve exposure form. The operator loads a curve file (a header ended
// by a line beginning with "----", then one point "x y z" per line in beam coordinates), sees its
// points in a 512 x 512 preview cut into frames of 900 points, and sends the file to the exposure
// control through the event relay, which reads the file itself. Each frame report of the pattern
// generator paints the next frame green.
//
// The form is the relay's arbitrary-curve listener from construction until the first statement of
// its destructor. Reports arrive on a kernel thread; they only emit sigArbtraExposureOver, which
// is queued to the GUI thread. Paths cross to the kernel as UTF-8.
//
// Loading keeps the window painted by processing pending events after each frame; meanwhile both
// buttons are disabled, user input is not processed and the form refuses to close, so nothing
// can start a send or a second load, or delete the form, half-way through a load.

#include "exposure/ExposureControl.h"

#include <QDialog>
#include <QImage>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class QLabel;
class QPushButton;

class ArbtraForm : public QDialog, public Travine::ITravineArbtraExposureUIEvent {
    Q_OBJECT
public:
    // Points per frame, as the form cuts the preview and as it asks the exposure control to.
    static constexpr int kFrameSize = 900;
    // Side of the square preview, in pixels.
    static constexpr int kPreviewSize = 512;
    // Longest curve line read; longer lines are skipped without being held whole.
    static constexpr int kMaxLineBytes = 4096;

    // One point of the preview: preview pixels, and the point's third file value as read.
    struct PreviewPoint {
        float x = 0;
        float y = 0;
        int z = 0;
    };

    explicit ArbtraForm(QWidget* parent = nullptr);
    ~ArbtraForm() override;

    // Kernel thread: emits sigArbtraExposureOver and nothing else.
    void ArbtraExposureOverEvent(bool succeed, int currentFrame) override;

    // A data line of a curve file as a point (x, y, z): exactly three blank-separated decimal
    // 32-bit integers; nullopt for any other line.
    static std::optional<std::array<int32_t, 3>> parsePoint(std::string_view line);
    // Preview position of a beam coordinate: x = -32767 maps to the left edge, 32768 to the right;
    // y = -32767 to the bottom edge, 32768 to the top. Products in 64 bits, so any 32-bit value
    // gives a (possibly far outside) position.
    static PreviewPoint previewPoint(int32_t x, int32_t y, int32_t z, int width = kPreviewSize,
                                     int height = kPreviewSize);

    // State as loaded and reported (for the operator's text and for checks).
    int pointCount() const { return m_iPointCount; }
    int frameCount() const { return int(m_frames.size()); }
    int doneFrames() const { return m_iDoneFrames; }
    const std::vector<std::vector<PreviewPoint>>& frames() const { return m_frames; }
    const QString& curveFilePath() const { return m_strCurveFilePath; }
    const QImage& preview() const { return m_preview; }
    bool isLoading() const { return m_bLoading; }

signals:
    void sigArbtraExposureOver(bool abSucceed, int aiCurrentFrame);

public slots:
    void on_btnOpenArbtraFile_clicked();
    void on_btnSendArbtraParam_clicked();
    void slotArbtraExposureOver(bool abSucceed, int aiCurrentFrame);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void loadFile(const QString& path);
    void showPreview();
    void setLoading(bool loading);

    QLabel* m_lblImg = nullptr;
    QLabel* m_lblBottom = nullptr;
    QPushButton* m_btnOpen = nullptr;
    QPushButton* m_btnSend = nullptr;

    int m_iFrameSize = kFrameSize;
    QString m_strCurveFilePath;
    int m_iPointCount = 0;
    int m_iDoneFrames = 0;
    std::vector<std::vector<PreviewPoint>> m_frames;
    QImage m_preview;
    bool m_bLoading = false;
};
