#pragma once
// BeamSpotMoveTestPanel: the form of a beam-spot scan test, an X scan loop (X position range left
// to right, Y interval) and a Y scan loop (Y position range up to down, X interval), each with
// start and end buttons. It is a form only: no button is connected, nothing is read or written,
// and no window opens it. It can be created by class name through the meta-type system
// (QMetaType "BeamSpotMoveTestPanel*", whose meta-object has an invokable constructor).

#include <QWidget>

class BeamSpotMoveTestPanel : public QWidget {
    Q_OBJECT
public:
    Q_INVOKABLE explicit BeamSpotMoveTestPanel(QWidget* parent = nullptr);
    ~BeamSpotMoveTestPanel() override;
};

Q_DECLARE_METATYPE(BeamSpotMoveTestPanel*)
