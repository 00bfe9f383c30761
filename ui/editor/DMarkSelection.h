#pragma once
// DMarkSelection: the modal dialog "选择标记" that picks a mark of the library ("listmark") and
// the mark layer it is inserted on ("layoutID": 61, 62 or 63, 61 at first). "确定" with a valid
// selection records the mark's project file, the layer and m_bSelected and closes; otherwise it
// warns and stays open. "取消" closes and chooses nothing.

#include <QDialog>
#include <QString>

class QComboBox;
class QListView;
class QPushButton;
class MarkListModel;

class DMarkSelection : public QDialog {
    Q_OBJECT
public:
    explicit DMarkSelection(QWidget* parent = nullptr);

    QString m_strMarkFilePath;
    int m_iLayerID = 0;
    bool m_bSelected = false;

    QListView* listView() const { return m_pList; }
    QComboBox* layerBox() const { return m_pLayer; }
    QPushButton* okButton() const { return m_pOk; }
    QPushButton* cancelButton() const { return m_pCancel; }

public slots:
    void on_ok_clicked();
    void on_cancel_clicked();

private:
    QListView* m_pList = nullptr;
    QComboBox* m_pLayer = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
    MarkListModel* m_pModel = nullptr;
};
