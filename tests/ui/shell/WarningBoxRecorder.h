#pragma once
// Answers every box that goes through the prompt service with OK and notes what each showed,
// for boxes run as dialogs (a QMessageBox handed to PromptService::execDialog).

#include "support/UiHost.h"

#include <QMessageBox>

#include <vector>

namespace idealmarkstest {

struct Shown {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool onTop = false;
};

class BoxRecorder {
public:
    BoxRecorder()
        : m_recorder([this](const PromptRequest& r) {
              Shown s;
              s.title = r.title;
              if (auto* box = qobject_cast<QMessageBox*>(r.dialog)) {
                  s.text = box->text();
                  s.icon = box->icon();
                  s.buttons = box->standardButtons();
                  s.onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
              }
              shown.push_back(s);
              return PromptAnswer::Result(QMessageBox::Ok);
          }) {}
    std::vector<Shown> shown;

private:
    travine::test::PromptRecorder m_recorder;
};

}  // namespace idealmarkstest
