#pragma once
// CreateTargetFieldPanel: the window in which a new mark field is set up. setCreateMode picks
// what is created: 1 a mark-field group, 11 LBC correction marks, 12 a mark array, any other
// value an automatic mark-field group. sigRreshMarkField tells the mark-field list to reload
// after mark fields were created or replaced. GUI thread only.

#include <QWidget>

class CreateTargetFieldPanel : public QWidget {
    Q_OBJECT
public:
    explicit CreateTargetFieldPanel(QWidget* parent = nullptr);

    void setCreateMode(int mode);
    int createMode() const { return m_iMode; }

signals:
    void sigRreshMarkField();

private:
    int m_iMode = 0;
};
