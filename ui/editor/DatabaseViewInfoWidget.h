#pragma once
// DatabaseViewInfoWidget: the window "查看" that shows the seven entity counts of a design
// database structure or of one of its cells, each in a read-only field. It keeps a copy of the
// counts given at construction; the caller shows it (the design database window makes it
// application-modal and delete-on-close).

#include "editor/DatabaseMetaTypes.h"

#include <QWidget>

class QLineEdit;

class DatabaseViewInfoWidget : public QWidget {
    Q_OBJECT
public:
    explicit DatabaseViewInfoWidget(const Travine::STRUCT_DATA_BASE_STATISTICS_INFO& info, QWidget* parent = nullptr);

    const Travine::STRUCT_DATA_BASE_STATISTICS_INFO& info() const { return m_info; }

private:
    Travine::STRUCT_DATA_BASE_STATISTICS_INFO m_info;
};
