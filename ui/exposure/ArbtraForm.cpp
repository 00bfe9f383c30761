#include "exposure/ArbtraForm.h"

ArbtraForm::ArbtraForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("任意曲线曝光"));
}
