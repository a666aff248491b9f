/*
 * Writes, checks and removes this program's per-user XDG autostart entry, and turns off another
 * program's entry by writing a user copy that says Hidden=true. status() reads the entry back
 * through desktopEntryKeys and compares its Exec value verbatim with execValue(), so the escaping
 * there must stay byte-for-byte stable. Every write goes through writeAtomically with mode 0644,
 * after creating the folder.
 */
#include "platform/servicemanagement/AutostartLoginItem.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/RegularFile.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace platform {
namespace {

// The [Desktop Entry] group's keys, values as written (no unescaping).
QHash<QString, QString> desktopEntryKeys(const QByteArray& bytes) {
    QHash<QString, QString> keys;
    bool inEntry = false;
    for (const QString& raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Blank lines and comment lines are skipped before group headers are tested.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Any later group header ends the [Desktop Entry] group, and a repeated [Desktop
            // Entry] header starts collecting again.
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inEntry || equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        // The first value wins: with "Exec=a" followed by "Exec=b", Exec reads "a".
        if (!keys.contains(key)) keys.insert(key, line.mid(equals + 1).trimmed());
    }
    return keys;
}

// The entry with its [Desktop Entry] group saying Hidden=true, the rest as it
// was; none when it already says so or has no such group (then it starts nothing).
std::optional<QByteArray> hiddenEntry(const QByteArray& bytes) {
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    qsizetype header = -1;
    bool inEntry = false;
    bool hidden = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            // Only the first [Desktop Entry] header is remembered, as the place to insert
            // Hidden=true.
            if (inEntry && header < 0) header = i;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inEntry || equals <= 0 || line.startsWith(QLatin1Char('#'))) continue;
        if (line.left(equals).trimmed() != QLatin1String("Hidden")) continue;
        // Every Hidden key in any [Desktop Entry] group is rewritten unless it already says true;
        // other lines keep their exact text.
        if (line.mid(equals + 1).trimmed() != QLatin1String("true")) lines[i] = QStringLiteral("Hidden=true");
        hidden = true;
    }
    if (header < 0) return std::nullopt;
    if (!hidden) lines.insert(header + 1, QStringLiteral("Hidden=true"));
    const QByteArray after = lines.join(QLatin1Char('\n')).toUtf8();
    // A file that already says Hidden=true everywhere comes back identical, so there is nothing to
    // write.
    if (after == bytes) return std::nullopt;
    return after;
}

// The user's folder first: its entry overrides the system's of the same name.
QStringList autostartFolders() {
    QStringList folders{paths::config() + QStringLiteral("/autostart")};
    QString configDirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    // The XDG default when the variable is unset or empty; relative entries in the list are
    // dropped below.
    if (configDirs.isEmpty()) configDirs = QStringLiteral("/etc/xdg");
    for (const QString& dir : configDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(dir)) folders << QDir::cleanPath(dir) + QStringLiteral("/autostart");
    }
    return folders;
}

}  // namespace

AutostartDisabled disableAutostartEntry(const QString& identifier) {
    const QString fileName = identifier + QStringLiteral(".desktop");
    const QStringList folders = autostartFolders();
    // The write target is always the user folder: a user copy with the same name shadows the
    // system one.
    AutostartDisabled outcome{folders.first() + QLatin1Char('/') + fileName, false, {}};
    for (const QString& folder : folders) {
        const QString path = folder + QLatin1Char('/') + fileName;
        // Only the first folder that holds the file is handled; copies further down the list are
        // already shadowed by it.
        if (!QFile::exists(path)) continue;
        // Read only as a regular file: a FIFO in its place would hold the caller.
        const std::optional<QByteArray> bytes = files::readRegularFile(path);
        if (!bytes) {
            outcome.error = path + QStringLiteral(": not a readable regular file");
            return outcome;
        }
        const std::optional<QByteArray> hidden = hiddenEntry(*bytes);
        // Already hidden, or no [Desktop Entry] group: this is success with changed false.
        if (!hidden) return outcome;
        // Replacing the file, never writing through a link in its place.
        if (!QDir().mkpath(folders.first())) {
            outcome.error = QStringLiteral("cannot create ") + folders.first();
        } else if (files::writeAtomically(outcome.path, *hidden, 0644, &outcome.error)) {
            outcome.changed = true;
        }
        return outcome;
    }
    // No entry in any folder: there is nothing to start, so there is no error and changed stays
    // false.
    return outcome;
}

AutostartLoginItem::AutostartLoginItem(QString executablePath) : executablePath_(std::move(executablePath)) {}

QString AutostartLoginItem::entryPath() {
    return paths::config() + QStringLiteral("/autostart/ro.mirovance.korvalith.desktop");
}

std::optional<QString> AutostartLoginItem::execValue(const QString& executablePath) {
    // "%" starts a field code, and the escape "%%" is not understood by
    // GLib's loader, which looks for the program before expanding codes.
    if (!QDir::isAbsolutePath(executablePath) || executablePath.contains(QLatin1Char('%'))) return std::nullopt;
    // One quoted argument: ", `, $ and \ take a backslash inside the quotes.
    QString argument = QStringLiteral("\"");
    // For example, /opt/my app/k$v becomes "/opt/my app/k\$v" here, and the next loop doubles that
    // backslash to give "/opt/my app/k\\$v".
    for (const QChar c : executablePath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') argument += QLatin1Char('\\');
        argument += c;
    }
    argument += QLatin1Char('"');
    // Then the string escapes of the file format itself, backslash first.
    QString value;
    for (const QChar c : argument) {
        switch (c.unicode()) {
        case u'\\': value += QStringLiteral("\\\\"); break;
        case u'\n': value += QStringLiteral("\\n"); break;
        case u'\t': value += QStringLiteral("\\t"); break;
        case u'\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

std::optional<QString> AutostartLoginItem::entryText() const {
    const auto exec = execValue(executablePath_);
    if (!exec) return std::nullopt;
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Korvalith\n"
                          "Exec=") +
           *exec +
           QStringLiteral("\n"
                          "NoDisplay=true\n"
                          "X-GNOME-Autostart-enabled=true\n");
}

ManagedService::Status AutostartLoginItem::status() {
    const auto entry = files::readRegularFile(entryPath());
    // A missing entry, or one that is not a regular file, reads as not registered.
    if (!entry) return Status::notRegistered;
    const QHash<QString, QString> keys = desktopEntryKeys(*entry);
    const auto exec = execValue(executablePath_);
    // If the program has moved or the quoting has been edited, this reads as not registered, and
    // registerService rewrites the whole entry.
    if (!exec || keys.value(QStringLiteral("Exec")) != *exec) return Status::notRegistered;
    if (keys.value(QStringLiteral("Hidden")) == QLatin1String("true")) return Status::notRegistered;
    if (keys.value(QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false")) return Status::notRegistered;
    return Status::enabled;
}

ManagedService::Result AutostartLoginItem::registerService() {
    const auto text = entryText();
    if (!text) return Result::failure(QStringLiteral("the desktop cannot start a program at this path: ") + executablePath_);
    const QString folder = QFileInfo(entryPath()).absolutePath();
    // The autostart folder may not exist yet on a fresh account.
    if (!QDir().mkpath(folder)) return Result::failure(QStringLiteral("cannot create ") + folder);
    QString error;
    if (!files::writeAtomically(entryPath(), text->toUtf8(), 0644, &error)) return Result::failure(error);
    return Result::success();
}

ManagedService::Result AutostartLoginItem::unregisterService() {
    QFile file(entryPath());
    // An entry that is already gone counts as success.
    if (!file.exists() || file.remove()) return Result::success();
    return Result::failure(entryPath() + QStringLiteral(": ") + file.errorString());
}

}  // namespace platform
