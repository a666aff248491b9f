// glib's headers use "signals" as a name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <glib.h>
#pragma pop_macro("signals")

#include "platform/requester/DesktopEntryRequesterLookup.h"

#include "platform/windows/IconFile.h"
#include "platform/workspace/Workspace.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::requester {
namespace {

const char* const group = "Desktop Entry";

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// A missing key or group gives a null QString, which callers treat as no value (an empty Exec,
// TryExec or Icon).
QString stringValue(GKeyFile* file, const char* key) {
    gchar* value = g_key_file_get_string(file, group, key, nullptr);
    QString text = value ? QString::fromUtf8(value) : QString();
    g_free(value);
    return text;
}

// A missing key or a value that is not a boolean reads as false, so an entry without NoDisplay is
// shown and one without Hidden is not hidden.
bool booleanValue(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, group, key, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return value;
}

// The program an Exec line starts: its first word after the shell-like
// unquoting the desktop entry format shares with the shell; a leading "env"
// with its options and assignments is skipped.
QString execProgram(const QString& exec) {
    gint argc = 0;
    gchar** argv = nullptr;
    // An empty Exec, or one whose quoting does not parse, names no program.
    if (exec.isEmpty() || !g_shell_parse_argv(exec.toUtf8().constData(), &argc, &argv, nullptr)) return {};
    QStringList words;
    for (gint i = 0; i < argc; ++i) words << QString::fromUtf8(argv[i]);
    g_strfreev(argv);
    qsizetype first = 0;
    if (!words.isEmpty() && QFileInfo(words.first()).fileName() == u"env") {
        first = 1;
        // Skips env's options and VAR=value words. For example, "env -u FOO LANG=C foo --bar" goes
        // from 1 past "-u FOO" to 3, past "LANG=C" to 4, and stops at "foo". An option that takes
        // a value skips two words.
        while (first < words.size()) {
            const QString& word = words[first];
            if (word == u"-u" || word == u"-C" || word == u"--unset" || word == u"--chdir") first += 2;
            else if (word.startsWith(u'-') || word.contains(u'=')) first += 1;
            else break;
        }
    }
    // An Exec that is only env and its options names no program.
    return first < words.size() ? words[first] : QString();
}

QString resolvedProgram(const QString& program) {
    // A name without a slash is searched on PATH. canonicalFilePath is empty for a file that does
    // not exist, so a missing program gives no path.
    const QString path = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) return {};
    return QFileInfo(path).canonicalFilePath();
}

// `hidden` is set only once the file loads and has the group, so callers must start it at false.
std::optional<DesktopEntryRequesterLookup::Entry> readEntry(const QString& path, const QString& id, bool* hidden) {
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), QFile::encodeName(path).constData(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
        return std::nullopt;
    if (!g_key_file_has_group(file.get(), group)) return std::nullopt;
    // A hidden entry deletes the entry of the same ID in later folders.
    *hidden = booleanValue(file.get(), "Hidden");
    // Hidden is read before Type, so a hidden entry of any type still reports itself as hidden.
    if (*hidden || stringValue(file.get(), "Type") != u"Application") return std::nullopt;

    DesktopEntryRequesterLookup::Entry entry;
    entry.id = id;
    // The file name is kept even when the program cannot be resolved, so a name match stays
    // possible without a path match.
    for (const QString& program : {execProgram(stringValue(file.get(), "Exec")), stringValue(file.get(), "TryExec")}) {
        if (program.isEmpty()) continue;
        entry.programNames << QFileInfo(program).fileName();
        if (const QString resolved = resolvedProgram(program); !resolved.isEmpty()) entry.programPaths << resolved;
    }
    gsize count = 0;
    gchar** keys = g_key_file_get_keys(file.get(), group, &count, nullptr);
    for (gsize i = 0; keys && i < count; ++i) {
        const QString key = QString::fromUtf8(keys[i]);
        // A plain Name is stored under the empty locale. "Name[ro_RO]" (11 characters) gives
        // mid(5, 5), which is "ro_RO".
        if (key == u"Name") entry.names.insert(QString(), stringValue(file.get(), keys[i]));
        else if (key.startsWith(u"Name[") && key.endsWith(u']'))
            entry.names.insert(key.mid(5, key.size() - 6), stringValue(file.get(), keys[i]));
    }
    g_strfreev(keys);
    // Names that are blank after trimming are dropped. An entry with none left, or with no program
    // at all, is rejected just below.
    entry.names.removeIf([](const auto& item) { return item.value().trimmed().isEmpty(); });
    if (entry.programNames.isEmpty() || entry.names.isEmpty()) return std::nullopt;
    entry.icon = stringValue(file.get(), "Icon");
    entry.noDisplay = booleanValue(file.get(), "NoDisplay");
    return entry;
}

// What changes when a folder gains, loses or replaces an entry. The time
// alone is too coarse: two changes within a clock tick look the same.
QString folderStamp(const QString& folder) {
    struct stat status {};
    // A folder that cannot be stat'ed is stamped with an empty string. It therefore still compares
    // equal while it stays missing.
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0) return {};
    return QStringLiteral("%1.%2/%3")
        .arg(qint64(status.st_mtim.tv_sec))
        .arg(qint64(status.st_mtim.tv_nsec))
        .arg(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(u'/'));
}

// The name in `language`: an exact locale, then any locale of that language
// ("ro_RO", "ro@latin"), then the plain Name.
QString localisedName(const QHash<QString, QString>& names, const QString& language) {
    if (auto exact = names.constFind(language); exact != names.constEnd()) return *exact;
    for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
        const QString& locale = it.key();
        // "ro" matches "ro_RO" and "ro@latin" but not "rom". QHash order is unspecified, so when
        // several locales match, which one is returned is not fixed.
        if (locale.startsWith(language) && locale.size() > language.size() &&
            (locale.at(language.size()) == u'_' || locale.at(language.size()) == u'@'))
            return *it;
    }
    return names.value(QString());
}

QIcon iconFor(const QString& icon) {
    if (icon.isEmpty()) return {};
    // An absolute Icon must exist on disk. Any other value is looked up as a theme icon name.
    if (QDir::isAbsolutePath(icon)) return QFileInfo::exists(icon) ? iconFile(icon) : QIcon();
    return QIcon::fromTheme(icon);
}

QString readComm(const QString& processFolder) {
    QFile file(processFolder + QStringLiteral("/comm"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // trimmed drops the newline that ends the comm file.
    return QString::fromUtf8(file.readAll()).trimmed();
}

QString readExecutable(const QString& processFolder) {
    QString target = QFile::symLinkTarget(processFolder + QStringLiteral("/exe"));
    static const QString deleted = QStringLiteral(" (deleted)");
    // For an executable that was deleted, the exe link's target carries a " (deleted)" suffix.
    // When the file is gone, the raw target is returned.
    if (target.endsWith(deleted)) target.chop(deleted.size());
    if (target.isEmpty()) return {};
    const QString canonical = QFileInfo(target).canonicalFilePath();
    return canonical.isEmpty() ? target : canonical;
}

}  // namespace

DesktopEntryRequesterLookup::DesktopEntryRequesterLookup() : DesktopEntryRequesterLookup(Options{}) {}

DesktopEntryRequesterLookup::DesktopEntryRequesterLookup(Options options) : options_(std::move(options)) {
    // 0 stands for this process, so requests from itself are refused in requester().
    if (options_.ownPid == 0) options_.ownPid = ::getpid();
}

const QList<DesktopEntryRequesterLookup::Entry>& DesktopEntryRequesterLookup::entries() {
    const QStringList folders =
        options_.applicationFolders.isEmpty() ? applicationFolders() : options_.applicationFolders;
    // The cache holds only while the folder list is the same and every stamped folder's stamp is
    // unchanged. The loop stops at the first difference.
    bool current = folders == indexedFolders_;
    for (const auto& [folder, stamp] : std::as_const(stamps_)) {
        if (!current) break;
        current = folderStamp(folder) == stamp;
    }
    if (current) return entries_;

    indexedFolders_ = folders;
    stamps_.clear();
    entries_.clear();
    QSet<QString> seenIds;
    for (const QString& folder : folders) {
        const QString root = QDir(folder).absolutePath();
        stamps_.append({root, folderStamp(root)});
        // Each subfolder is stamped too, so a change deep inside a tree is noticed. A new
        // subfolder already changes its parent's listing.
        QDirIterator subfolders(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (subfolders.hasNext()) {
            const QString subfolder = subfolders.next();
            stamps_.append({subfolder, folderStamp(subfolder)});
        }
        QDirIterator files(root, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        QStringList paths;
        while (files.hasNext()) paths << files.next();
        // Sorting fixes the order within a folder, so the first file of a repeated ID does not
        // depend on directory order.
        paths.sort();
        for (const QString& path : std::as_const(paths)) {
            // The desktop file ID: for example "kde/foo.desktop" under the root becomes
            // "kde-foo.desktop".
            const QString id = QDir(root).relativeFilePath(path).replace(u'/', u'-');
            if (seenIds.contains(id)) continue;
            bool hidden = false;
            auto entry = readEntry(path, id, &hidden);
            // A valid or hidden entry claims its ID, so later folders' files with that ID are
            // skipped. A file that fails to load does not claim it.
            if (entry || hidden) seenIds.insert(id);
            if (entry) entries_.append(std::move(*entry));
        }
    }
    return entries_;
}

std::optional<Requester> DesktopEntryRequesterLookup::requester(pid_t pid, const QString& language) {
    // Refuses the empty or negative pids and this process itself before touching /proc.
    if (pid <= 0 || pid == options_.ownPid) return std::nullopt;
    const QString processFolder = options_.procRoot + u'/' + QString::number(pid);
    const QString executable = readExecutable(processFolder);
    const QString comm = readComm(processFolder);
    if (executable.isEmpty() && comm.isEmpty()) return std::nullopt;
    const QString executableName = QFileInfo(executable).fileName();
    // The kernel keeps 15 bytes of a process name.
    const bool commCut = comm.toUtf8().size() == 15;
    const auto sameName = [&](const QString& program) {
        return (!executableName.isEmpty() && program == executableName) ||
               (!comm.isEmpty() && (program == comm || (commCut && program.startsWith(comm))));
    };

    const Entry* best = nullptr;
    int bestScore = 0;
    for (const Entry& entry : entries()) {
        int score = 0;
        // Scores run 4 (path match, shown), 3 (path match, NoDisplay), 2 (name match, shown) and 1
        // (name match, NoDisplay). A strict ">" keeps the earliest entry on a tie, so folder order
        // and then sorted path order decide.
        if (!executable.isEmpty() && entry.programPaths.contains(executable)) score = 3;
        else if (std::any_of(entry.programNames.begin(), entry.programNames.end(), sameName)) score = 1;
        if (score > 0 && !entry.noDisplay) ++score;
        if (score > bestScore) {
            best = &entry;
            bestScore = score;
        }
    }
    if (best) return Requester{localisedName(best->names, language), iconFor(best->icon), best->icon};

    QString name = comm;
    // Without an entry, comm is the name. The executable's name replaces it when comm is empty or
    // is a cut-off prefix of that name.
    if (name.isEmpty() || (commCut && executableName.startsWith(comm))) name = executableName;
    if (name.isEmpty()) return std::nullopt;
    return Requester{name, {}, {}};
}

}  // namespace platform::requester
