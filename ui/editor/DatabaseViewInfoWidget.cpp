/*
 * Lays out a fixed table of labelled, read-only number fields from one statistics record. A static
 * table ties each label and object name to a member of the record, and one loop turns its rows
 * into grid rows, so a further count needs just a further table row.
 */
#include "editor/DatabaseViewInfoWidget.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>

// The fields are filled once from the copy in m_info; later changes to the source record do not
// reach an open window.
DatabaseViewInfoWidget::DatabaseViewInfoWidget(const Travine::STRUCT_DATA_BASE_STATISTICS_INFO& info, QWidget* parent)
    : QWidget(parent), m_info(info)
{
    setObjectName(QStringLiteral("DatabaseViewInfoWidget"));
    setWindowTitle(QStringLiteral("查看"));
    setWindowModality(Qt::WindowModal);
    resize(305, 196);
    auto* form = new QFormLayout(this);
    form->setObjectName(QStringLiteral("formLayout"));
    form->setSpacing(6);
    form->setContentsMargins(11, 11, 11, 11);
    auto* grid = new QGridLayout();
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(6);

    struct Row {
        const char* label;
        const char* text;
        const char* field;
        // A pointer to a member: it names which count to read and is combined with m_info in the
        // loop. Its type limits the table to 16-bit counts, 0 to 65535.
        uint16_t Travine::STRUCT_DATA_BASE_STATISTICS_INFO::*count;
    };
    using S = Travine::STRUCT_DATA_BASE_STATISTICS_INFO;
    static const Row rows[] = {
        {"label", "点数量:", "lineEditDotCount", &S::PointCount},
        {"label_2", "线数量:", "lineEditLineCount", &S::LineCount},
        {"label_3", "矩形数量:", "lineEditRectangleCount", &S::RectangleCount},
        {"label_4", "多边形数量:", "lineEditPolygonCount", &S::PolygonRegionCount},
        {"label_5", "圆数量:", "lineEditCircleCount", &S::CircleCount},
        {"label_6", "单结构引用数量:", "lineEditSingleRefCount", &S::SRefCount},
        {"label_7", "多结构引用数量:", "lineEditMoreRefCount", &S::ARefCount},
    };
    int r = 0;
    for (const Row& row : rows) {
        auto* label = new QLabel(QString::fromUtf8(row.text), this);
        label->setObjectName(QString::fromLatin1(row.label));
        auto* field = new QLineEdit(this);
        field->setObjectName(QString::fromLatin1(row.field));
        field->setReadOnly(true);
        field->setText(QStringLiteral("%1").arg(unsigned(m_info.*row.count)));
        // Expanding spacers in columns 0 and 3 share the spare width, which keeps the label and
        // field centred.
        grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), r, 0);
        grid->addWidget(label, r, 1);
        grid->addWidget(field, r, 2);
        grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), r, 3);
        ++r;
    }
    // The grid spans both form columns, and the form takes ownership of it.
    form->setLayout(0, QFormLayout::SpanningRole, grid);
}
