#pragma once
// MarkFileManage: the mark template library in the folder Mark under the program's folder.
// A mark named N is N.trv (its layout, a project file), N.png (its preview) and N.desc (a JSON
// object {"note": text}); a mark exists when N.trv does. The library keeps the list of known
// names: the last folder listing (reload) followed by the names saved since.
//
// Mark names come from the user. A name that is empty, holds '/' or '\\', ".." or a control
// character is refused by every call that builds a path from it (an empty path, nothing read,
// written or deleted, a debug line), and so is a file of the folder that is a link leading out
// of it; nothing outside the Mark folder is ever touched.
//
// Diagnostics go to Qt's debug output. The list has no lock: use the library on the GUI thread;
// only instance() is safe from any thread.

#include <QString>
#include <QStringList>

// The program's folder (GetAppDirectory) without its trailing separator.
QString ProgramDirectory();

class MarkFileManage {
public:
    // The process-wide library, created on first use; its folder is made when missing.
    static MarkFileManage& instance();

    MarkFileManage(const MarkFileManage&) = delete;
    MarkFileManage& operator=(const MarkFileManage&) = delete;

    // Absolute path of the Mark folder.
    const QString& directory() const { return m_strDirectory; }

    // folder/N.trv and folder/N.png; empty for a refused name.
    QString trvPath(const QString& name) const;
    QString pngPath(const QString& name) const;
    // Whether folder holds N.trv (false for a refused name).
    bool fileExists(const QString& folder, const QString& name) const;

    // A copy of the name list (each name also goes to the debug output).
    QStringList markNames() const;
    // The name list itself, without the debug lines (for list models that read it often).
    const QStringList& names() const { return m_listNames; }
    // Rebuilds the list from the folder's *.trv files in the folder's own order; a missing
    // folder leaves the list as it was.
    void reload();

    // The note of N.desc; empty when the file is missing, is no JSON object or has no text
    // under "note".
    QString readNote(const QString& name) const;
    // Writes N.desc (a temporary file renamed over the old one) and lists the name when it is
    // not listed yet. False when the name is refused or the file could not be written; the old
    // file then stays as it was, and *reason (when given) says why for the user ("磁盘空间不足";
    // empty for a refused name).
    bool saveNote(const QString& name, const QString& note, QString* reason = nullptr);
    // Removes every listing of the name and deletes N.desc, N.trv and N.png (missing files are
    // no error).
    void removeMark(const QString& name);

    // Makes parent/sub (with missing parents) unless it exists; returns parent + "/" + sub even
    // when it could not be made. The debug lines start with messagePrefix.
    static QString tryMakeSubDir(const QString& parent, const QString& sub, const char* messagePrefix = "");

    // Whether a user-given name may become a file name in the Mark folder.
    static bool isValidMarkName(const QString& name);

private:
    MarkFileManage();
    // folder/N<extension>, or empty (with a debug line naming the caller) for a refused name or
    // a link out of the folder.
    QString markFile(const QString& folder, const QString& name, const char* extension, const char* caller) const;

    QString m_strDirectory;
    QStringList m_listNames;
};
