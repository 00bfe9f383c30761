#pragma once
// QString/QByteArray forms of the whole-file saves and the append (SaveFile.h) for the Qt code; header-only, so
// travine_savefile itself does not link Qt. QSaveFile is not a substitute: Qt 6.4's commit()
// returns true when its final flush fails and leaves a cut file in place of the old one.

#include <QByteArray>
#include <QString>

#include "savefile/SaveFile.h"

namespace Travine {

inline bool SaveWholeFile(const QString& path, const QByteArray& bytes, QString* error = nullptr) {
    std::string why;
    const bool ok = SaveWholeFile(path.toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())), &why);
    if (error) *error = QString::fromStdString(why);
    return ok;
}

inline bool CopyFileOver(const QString& source, const QString& target, QString* error = nullptr) {
    std::string why;
    const bool ok = CopyFileOver(source.toStdString(), target.toStdString(), &why);
    if (error) *error = QString::fromStdString(why);
    return ok;
}

inline bool AppendToFile(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                         bool* opened = nullptr) {
    std::string why;
    const bool ok =
        AppendToFile(path.toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())), &why, opened);
    if (error) *error = QString::fromStdString(why);
    return ok;
}

}  // namespace Travine
