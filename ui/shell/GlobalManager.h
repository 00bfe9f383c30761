#pragma once
// GlobalManager: the kind of field calibration opened last, 1 main field, 0 sub field (0 at
// start). The function-module manager writes it before it opens a calibration window; the
// calibration and mark windows read it. GUI thread only.

#include <QObject>

#include <cstdint>

class GlobalManager : public QObject {
    Q_OBJECT
public:
    static GlobalManager* instance();

    uint8_t calibrateKind() const { return m_calibrateKind; }
    void setCalibrateKind(uint8_t kind) { m_calibrateKind = kind; }

private:
    GlobalManager() = default;
    uint8_t m_calibrateKind = 0;
};
