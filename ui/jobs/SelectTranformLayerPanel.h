#pragma once
// SelectTranformLayerPanel ("选定转换的Layer"): the layers that a drawing's conversion takes. The
// operation manager opens it over the main window, application-modal, once the drawing has been
// stored in the design database for conversion. It lists the EDF layers of that drawing (ids above
// 60 are mark layers and start unchecked); OK marks the checked ones with SetEDFSelectLayer,
// closes and opens the conversion rule panel. With nothing checked OK just closes.
//
// The EDF layer list helpers below serve the mark layer choice as well.

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QListWidget;
class QPushButton;

struct EDFLayerEntry {
    int id = 0;
    QString name;    // as stored ("Layer0")
    QString source;  // where its shapes came from ("GDS 49/0", "CIF CPG"); empty when unknown
    // What the lists show: "Layer0 (GDS 49/0)", or the name alone.
    QString displayName() const { return source.isEmpty() ? name : name + QStringLiteral(" (") + source + ')'; }
};

// The layers of a layer list text {"Data":[{"LayerID":n,"LayerName":name,"LayerSource":source}]},
// in order (LayerSource may be missing); empty when the text is no JSON object or has no array
// "Data".
std::vector<EDFLayerEntry> parseEDFLayerList(const QByteArray& json);

// The layers of the cell (objectId, cellHandle) from the kernel, the text written as a debug line.
std::vector<EDFLayerEntry> readEDFLayerList(int objectId, int cellHandle);

// Fills a list with checkable items (layer id under Qt::UserRole + 1) for the layers that keep
// passes, checked as checked says; each item shows the layer's displayName.
void fillLayerList(QListWidget* list, const std::vector<EDFLayerEntry>& layers,
                   const std::function<bool(int)>& keep, const std::function<bool(int)>& checked);

// The ids of the items whose check state passes, in list order.
std::vector<int> layerIds(const QListWidget* list, bool includePartial);

class SelectTranformLayerPanel : public QWidget {
    Q_OBJECT
public:
    explicit SelectTranformLayerPanel(QWidget* parent = nullptr);

public slots:
    void on_okBtn_clicked();
    void on_cancelBtn_clicked();

private:
    QListWidget* m_listWidget = nullptr;
    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
};
