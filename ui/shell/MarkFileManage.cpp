/*
 * Maps a mark name to its files on disk and keeps the in-memory list of known names in step with
 * them. Paths for reading and writing go through markFile, which checks the name first and then
 * the link target, and hands back an empty path that callers must test before use. The constructor
 * only makes the folder, so the list stays empty until reload or a successful saveNote fills it.
 * Deleting builds its paths directly after the same name check.
 */
#include "MarkFileManage.h"

#include "foundation/FileHelpers.h"
#include "savefile/SaveFileQt.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// A link in the folder must not lead out of it: a dangling one, or one whose target lies
// elsewhere, would let a read or a write reach a file outside the folder.
bool staysInFolder(const QString& folder, const QString& path) {
    // A path that does not exist yet is not a link, so a new file passes here and can be created.
    const QFileInfo info(path);
    if (!info.isSymLink())
        return true;
    // canonicalFilePath resolves the links and returns an empty string when the target does not
    // exist, which is how a dangling link is refused below.
    const QString target = info.canonicalFilePath();
    const QString base = QFileInfo(folder).canonicalFilePath();
    // The slash after the base matters: with the base /app/Mark, a target /app/Mark2/a.trv would
    // otherwise pass as a prefix match.
    return !target.isEmpty() && !base.isEmpty() && target.startsWith(base + QLatin1Char('/'));
}

}  // namespace

QString ProgramDirectory() {
    // cleanPath drops the trailing separator, because users of this path append their own '/'.
    return QDir::cleanPath(QString::fromStdString(Travine::GetAppDirectory()));
}

MarkFileManage& MarkFileManage::instance() {
    static MarkFileManage s_instance;
    return s_instance;
}

MarkFileManage::MarkFileManage() {
    m_strDirectory = tryMakeSubDir(ProgramDirectory(), QStringLiteral("Mark"));
    qDebug() << "MarkFileManage::MarkFileManage!!!!!!!!!!!!!!!";
}

bool MarkFileManage::isValidMarkName(const QString& name) {
    // ".." is refused anywhere in the name, so "a..b" is turned down as well, while a single dot
    // as in "a.b" is accepted.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QLatin1String("..")))
        return false;
    for (const QChar ch : name) {
        if (ch.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString MarkFileManage::markFile(const QString& folder, const QString& name, const char* extension,
                                 const char* caller) const {
    if (!isValidMarkName(name)) {
        qDebug() << caller << "refused mark name:" << name;
        return QString();
    }
    const QString path = folder + QLatin1Char('/') + name + QLatin1String(extension);
    if (!staysInFolder(folder, path)) {
        qDebug() << caller << "refused link out of the mark folder:" << path;
        return QString();
    }
    return path;
}

QString MarkFileManage::trvPath(const QString& name) const {
    return markFile(m_strDirectory, name, ".trv", "MarkFileManage::trvPath");
}

QString MarkFileManage::pngPath(const QString& name) const {
    return markFile(m_strDirectory, name, ".png", "MarkFileManage::pngPath");
}

bool MarkFileManage::fileExists(const QString& folder, const QString& name) const {
    const QString path = markFile(folder, name, ".trv", "MarkFileManage::fileExists");
    // isFile also rules out a directory that happens to be called N.trv.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

QStringList MarkFileManage::markNames() const {
    for (const QString& name : m_listNames)
        qDebug() << name;
    return m_listNames;
}

void MarkFileManage::reload() {
    QDir dir(m_strDirectory);
    if (!dir.exists()) {
        qDebug() << "Directory does not exist.";
        return;
    }
    // Cleared only after the folder check, so a missing folder keeps the old names. A name that
    // was listed by saveNote but has no .trv file drops out here.
    m_listNames.clear();
    const QStringList entries =
        dir.entryList(QStringList{QStringLiteral("*.trv")}, QDir::Files, QDir::Unsorted);
    for (const QString& entry : entries) {
        qDebug() << entry;
        // The filter ignores case; only ".trv" names the file that trvPath builds.
        if (entry.endsWith(QLatin1String(".trv"), Qt::CaseSensitive))
            m_listNames.append(entry.chopped(4));
    }
}

QString MarkFileManage::readNote(const QString& name) const {
    const QString path = markFile(m_strDirectory, name, ".desc", "MarkFileManage::readNote");
    if (path.isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Failed to open file";
        return QString();
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qDebug() << "Failed to parse JSON:" << error.errorString();
        return QString();
    }
    if (!doc.isObject()) {
        qDebug() << "JSON is not an object";
        return QString();
    }
    // toString gives an empty string for a missing key and for a value that is not text, such as a
    // number.
    const QString note = doc.object().value(QLatin1String("note")).toString();
    qDebug() << "name:" << name;
    qDebug() << "Note:" << note;
    return note;
}

bool MarkFileManage::saveNote(const QString& name, const QString& note, QString* reason) {
    // Cleared before the name check, so a refused name leaves no text from an earlier call.
    if (reason) reason->clear();
    const QString path = markFile(m_strDirectory, name, ".desc", "MarkFileManage::saveNote");
    if (path.isEmpty())
        return false;
    QJsonObject object;
    object.insert(QLatin1String("note"), note);
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);

    QString why;
    // Two texts come back: why goes to the debug output, reason to the user. The list is changed
    // after this point, so a failed write leaves it alone.
    if (!Travine::SaveWholeFile(path, text, &why, reason)) {
        qDebug() << "Could not write file:" << path << why;
        return false;
    }
    if (!m_listNames.contains(name))
        m_listNames.append(name);
    qDebug() << "File saved successfully at:" << path;
    return true;
}

void MarkFileManage::removeMark(const QString& name) {
    if (!isValidMarkName(name)) {
        qDebug() << "MarkFileManage::removeMark refused mark name:" << name;
        return;
    }
    // The files are removed without the link check: deleting a link removes the link itself and
    // leaves its target in place.
    m_listNames.removeAll(name);
    for (const char* extension : {".desc", ".trv", ".png"})
        QFile::remove(m_strDirectory + QLatin1Char('/') + name + QLatin1String(extension));
}

QString MarkFileManage::tryMakeSubDir(const QString& parent, const QString& sub, const char* messagePrefix) {
    const QString path = parent + QLatin1Char('/') + sub;
    if (QDir(path).exists()) {
        qDebug().noquote() << QString::fromUtf8(messagePrefix) + QStringLiteral("Subdirectory already exists.");
    } else if (QDir().mkpath(path)) {
        qDebug().noquote() << QString::fromUtf8(messagePrefix) + QStringLiteral("Subdirectory created successfully.");
    } else {
        qDebug().noquote() << QString::fromUtf8(messagePrefix) + QStringLiteral("Failed to create subdirectory!");
    }
    return path;
}
