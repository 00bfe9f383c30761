#pragma once
// QString/QByteArray forms of the whole-file saves and the append (SaveFile.h) for the Qt code; header-only, so
// travine_savefile itself does not link Qt. QSaveFile is not a substitute: Qt 6.4's commit()
// returns true when its final flush fails and leaves a cut file in place of the old one.

#include <QByteArray>
#include <QString>

#include "savefile/SaveFile.h"

namespace Travine {

// A failure box's text with the reason of the failure after it: "保存文件失败：磁盘空间不足"
// (a space that ends the text goes), or the text alone when no reason is known.
inline QString WithFailureReason(const QString& text, const QString& reason) {
    return reason.isEmpty() ? text : text.trimmed() + QStringLiteral("：") + reason;
}
inline QString WithFailureReason(const QString& text, const std::string& reason) {
    return WithFailureReason(text, QString::fromStdString(reason));
}

// *reason (when given): the user's text for a failure (SaveFailureReason).
inline bool SaveWholeFile(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                          QString* reason = nullptr) {
    std::string why;
    std::string forUser;
    const bool ok = SaveWholeFile(path.toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())), &why,
                                  SaveSync::AtCommit, &forUser);
    if (error) *error = QString::fromStdString(why);
    if (reason) *reason = QString::fromStdString(forUser);
    return ok;
}

inline bool CopyFileOver(const QString& source, const QString& target, QString* error = nullptr) {
    std::string why;
    const bool ok = CopyFileOver(source.toStdString(), target.toStdString(), &why);
    if (error) *error = QString::fromStdString(why);
    return ok;
}

inline bool AppendToFile(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                         bool* opened = nullptr, QString* reason = nullptr) {
    std::string why;
    std::string forUser;
    const bool ok = AppendToFile(path.toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())), &why,
                                 opened, &forUser);
    if (error) *error = QString::fromStdString(why);
    if (reason) *reason = QString::fromStdString(forUser);
    return ok;
}

}  // namespace Travine
