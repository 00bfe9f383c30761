#pragma once
// DataMgr: the process-wide bridge that carries the SEM panel's field-size change to the
// exposure panel without either knowing the other. The SEM panel connects its syncWriteField
// to recvWriteField; the exposure panel connects syncWriteField to its onWriteFieldChanged.
// GUI thread only; the connections are direct.

#include <QObject>

class DataMgr : public QObject {
    Q_OBJECT
public:
    static DataMgr* instance();

signals:
    void syncWriteField();

public slots:
    void recvWriteField();

private:
    DataMgr() = default;
};
