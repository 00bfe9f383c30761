#pragma once
// DMarkSelection: the modal choice of a mark of the library ("listmark") and of the layer
// ("layer", 61 at first) it is inserted on. "ok" with a valid selection records the mark's
// project file, the layer and m_bSelected and closes; otherwise it warns and stays open.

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

private slots:
    void on_ok_clicked();

private:
    QListView* m_pList = nullptr;
    QComboBox* m_pLayer = nullptr;
    QPushButton* m_pOk = nullptr;
    MarkListModel* m_pModel = nullptr;
};
