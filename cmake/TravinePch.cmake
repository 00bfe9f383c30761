# Precompiled headers for the targets whose sources spend most of their compile time parsing Qt
# and the standard library (the user interface, the tools' windows and their tests). One list per
# kind, so that a target's header is built once for all its sources.
#
# travine_precompile(<target> <kind>)   kind: qt_widgets | qt_widgets_test
set(TRAVINE_PCH_STD
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <thread> <unordered_map> <vector>)
set(TRAVINE_PCH_QT_WIDGETS
  <QApplication> <QCheckBox> <QComboBox> <QDebug> <QDir> <QDoubleSpinBox> <QFile> <QFileInfo>
  <QGridLayout> <QGroupBox> <QHBoxLayout> <QImage> <QJsonArray> <QJsonDocument> <QJsonObject>
  <QLabel> <QLineEdit> <QMainWindow> <QMenu> <QPainter> <QPointer> <QPushButton> <QSpinBox>
  <QString> <QTableWidget> <QTimer> <QVBoxLayout> <QWidget>)
set(TRAVINE_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
set(TRAVINE_PCH_QT_TEST <QSignalSpy> <QTest>)

option(TRAVINE_PCH "Precompile the common headers of the Qt-heavy targets" ON)

function(travine_precompile target kind)
  if(NOT TRAVINE_PCH)
    return()
  endif()
  if(kind STREQUAL "qt_widgets")
    target_precompile_headers(${target} PRIVATE ${TRAVINE_PCH_STD} ${TRAVINE_PCH_QT_WIDGETS})
  elseif(kind STREQUAL "qt_widgets_test")
    target_precompile_headers(${target} PRIVATE ${TRAVINE_PCH_STD} ${TRAVINE_PCH_QT_WIDGETS}
      ${TRAVINE_PCH_TEST} ${TRAVINE_PCH_QT_TEST})
  else()
    message(FATAL_ERROR "travine_precompile(${target}): unknown kind ${kind}")
  endif()
endfunction()
