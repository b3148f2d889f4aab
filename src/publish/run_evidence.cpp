/*
 * Keeps and interprets the files that engine runs leave in one folder per item under the evidence
 * root. Only files at the top of a folder count: write_handover_stamp puts one there before a run,
 * read turns what it finds into a Verdict, and archive_attempt moves it all into a subfolder so
 * that a later read finds nothing. with_folders and FolderListing go the other way, from folder
 * names back to item ids. The calls are linked through the disk alone, so their order matters:
 * archiving has to come before the next stamp.
 */
#include "publish/run_evidence.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/long_paths.h"
#include "engine/engine_output.h"
#include "publish/task_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

Q_LOGGING_CATEGORY(lcRunEvidence, "tarn.publish.run_evidence")

namespace tarn::run_evidence {

namespace {

const QString ITEM_PREFIX = QStringLiteral("item_");
const QString ATTEMPT_PREFIX = QStringLiteral("attempt_");

// Hidden files must be listed because the marker, stamp and part names start with a dot, which
// Unix treats as hidden. Subfolders are left out, so archived attempts stay silent. A folder that
// does not exist gives an empty list.
QStringList top_files(const QDir& dir) {
    return dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// The id in a folder name "item_<digits>", or nothing for any other name.
template <typename Char> std::optional<qint64> item_of(const std::basic_string<Char>& name) {
    constexpr std::string_view prefix = "item_";
    // At most 18 digits are taken: the largest such number, just under 10^18, fits a qint64, so
    // the multiplication below cannot overflow. A bare prefix without digits is refused too.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 18)
        return std::nullopt;
    // Compared one character at a time because native file names are wide on Windows and plain
    // char elsewhere.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (name[i] != Char(prefix[i]))
            return std::nullopt;
    qint64 id = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < Char('0') || name[i] > Char('9'))
            return std::nullopt;
        id = id * 10 + qint64(name[i] - Char('0'));
    }
    return id;
}

// A file that cannot be opened, or whose state is not in TERMINAL_ITEM_STATES, counts as no
// marker, and read falls back to the other traces. Broken JSON does not throw: it gives an empty
// object that goes through the same check.
std::optional<std::pair<QString, QString>> read_marker(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    const QString state = o.value(QStringLiteral("state")).toString();
    if (!task_service::TERMINAL_ITEM_STATES.contains(state))
        return std::nullopt;
    return std::pair{state, o.value(QStringLiteral("reason")).toString()};
}

} // namespace

QString evidence_root() {
    return QDir(app_paths::data_dir_path()).filePath(QStringLiteral("evidence"));
}

QString folder_of(qint64 item_id) {
    return QDir(evidence_root()).filePath(ITEM_PREFIX + QString::number(item_id));
}

// The folder is listed once, so every test below sees the same snapshot. A valid marker decides
// first, then streamed parts; a log or stamp alone leaves the unknown state set up front.
std::optional<Verdict> read(qint64 item_id, bool ledger_running) {
    const QDir dir(folder_of(item_id));
    const QStringList names = top_files(dir);
    const bool log = names.contains(RUN_LOG);
    const bool out_part = names.contains(STDOUT_PART);
    const bool err_part = names.contains(STDERR_PART);
    const bool marker = names.contains(RESULT_MARKER);
    if (!log && !out_part && !err_part && !marker && !names.contains(HANDOVER_STAMP))
        return std::nullopt;

    Verdict v;
    v.item_id = item_id;
    v.state = task_service::ITEM_UNKNOWN;
    v.reason = ledger_running ? task_service::INTERRUPTED_REASON : ENGINE_HAD_IT_REASON;
    // A marker that is present but unusable gives nothing here, so the parts are still tried.
    if (const auto found = marker ? read_marker(dir.filePath(RESULT_MARKER)) : std::nullopt) {
        v.from_marker = true;
        v.state = found->first;
        // A success needs no interruption text. A marker with any other state but no reason keeps
        // the default one.
        if (v.state == task_service::ITEM_SUCCESS)
            v.reason.clear();
        else if (!found->second.isEmpty())
            v.reason = found->second;
    } else if (out_part || err_part) {
        // Cut off mid-run: what the engine printed until then becomes the item's run.log.
        engine_output::EvidenceJob job;
        job.folder = dir.path();
        job.exit_code = -1;
        job.stdout_part = out_part ? dir.filePath(STDOUT_PART) : QString();
        job.stderr_part = err_part ? dir.filePath(STDERR_PART) : QString();
        job.note = QStringLiteral("应用在引擎运行期间中断，输出到此为止（启动时整理）。");
        // A failure here is only logged: the verdict still stands as unknown, with no evidence
        // path, so the item can be settled.
        try {
            v.evidence = engine_output::write_evidence(job);
        } catch (const std::exception& e) {
            qCWarning(lcRunEvidence).noquote() << QStringLiteral("item %1 中断输出整理失败：%2")
                                                      .arg(item_id)
                                                      .arg(QString::fromUtf8(e.what()));
        }
        return v;
    }
    if (log)
        v.evidence = QDir::toNativeSeparators(dir.filePath(RUN_LOG));
    return v;
}

QSet<qint64> with_folders(const QList<qint64>& item_ids) {
    QSet<qint64> out;
    if (item_ids.isEmpty())
        return out;
    const QString root = evidence_root();
    // A look costs a few microseconds; a listing of a history's evidence costs what it holds.
    constexpr qsizetype LOOK_AT_EACH = 4096;
    if (item_ids.size() <= LOOK_AT_EACH) {
        const QDir dir(root);
        for (const qint64 id : item_ids)
            if (QFileInfo::exists(dir.filePath(ITEM_PREFIX + QString::number(id))))
                out.insert(id);
        return out;
    }
    // Hundreds of thousands of ids at start-up: a sorted copy to search costs a fraction of a set.
    std::vector<qint64> wanted(item_ids.cbegin(), item_ids.cend());
    // binary_search needs ascending order; ids that already arrive sorted skip the sort.
    if (!std::is_sorted(wanted.cbegin(), wanted.cend()))
        std::sort(wanted.begin(), wanted.end());
    std::error_code ec;
    std::filesystem::directory_iterator it(long_paths::fs_path(root), ec);
    // The error code replaces exceptions: a missing root gives an empty set, and an error midway
    // ends the loop with the ids found so far.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // The name as the system gives it: no text conversion for each of a history's folders.
        if (const std::optional<qint64> id = item_of(it->path().filename().native());
            id && std::binary_search(wanted.cbegin(), wanted.cend(), *id))
            out.insert(*id);
    }
    return out;
}

struct FolderListing::State {
    std::filesystem::directory_iterator it;
    std::error_code ec;
};

FolderListing::FolderListing() : _state(std::make_unique<State>()) {
    _state->it = std::filesystem::directory_iterator(long_paths::fs_path(evidence_root()), _state->ec);
}

// Defaulted here and not in the header, because unique_ptr can only delete State where it is a
// complete type.
FolderListing::~FolderListing() = default;

// The count covers entries, not ids: with count 3 and the entries item_5, notes and item_7, it
// appends 5 and 7. Ids may be appended even when it returns false, so the caller must use them
// before stopping. An error ends the listing just as its end does.
bool FolderListing::next(int count, std::vector<qint64>& ids) {
    auto& it = _state->it;
    for (int n = 0; n < count; ++n) {
        if (_state->ec || it == std::filesystem::directory_iterator())
            return false;
        if (const std::optional<qint64> id = item_of(it->path().filename().native()))
            ids.push_back(*id);
        it.increment(_state->ec);
    }
    return !_state->ec && it != std::filesystem::directory_iterator();
}

// Failures are logged and the run goes ahead. read looks only for the file's name, never at its
// content.
void write_handover_stamp(const QString& folder, qint64 item_id) {
    QJsonObject o;
    o.insert(QStringLiteral("item_id"), item_id);
    o.insert(QStringLiteral("handed_over_at"), clock::now_text());
    QString error;
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("无法创建目录");
    } else {
        // Not synced: the ledger's own record of the hand-over is, and this one is for the day
        // the ledger lost that (its write-ahead log deleted), when the files are still there.
        QFile f(QDir(folder).filePath(HANDOVER_STAMP));
        // QFile buffers writes, so a full disk may show only at the flush.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) < 0 || !f.flush())
            error = f.errorString();
    }
    if (!error.isEmpty())
        qCWarning(lcRunEvidence).noquote()
            << QStringLiteral("item %1 交接记录写入失败：%2").arg(item_id).arg(error);
}

Moves archive_attempt(qint64 item_id) {
    const QDir dir(folder_of(item_id));
    const QStringList files = top_files(dir);
    if (files.isEmpty())
        return {};
    // A suffix that is not a number counts as 0. With attempt_1 and attempt_3 present the next is
    // attempt_4: gaps are not refilled, so higher numbers stay the later ones.
    int last = 0;
    for (const QString& name :
         dir.entryList({ATTEMPT_PREFIX + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        last = std::max(last, QStringView(name).mid(ATTEMPT_PREFIX.size()).toInt());
    const QString target = dir.filePath(ATTEMPT_PREFIX + QString::number(last + 1));
    if (!QDir().mkpath(target))
        throw FsError(QStringLiteral("无法归档上次发布的证据（无法创建目录）：%1")
                          .arg(QDir::toNativeSeparators(target)));
    Moves moves;
    for (const QString& name : files) {
        const QString from = dir.filePath(name);
        const QString to = QDir(target).filePath(name);
        if (!QFile::rename(from, to)) {
            undo(moves);
            // When the very first move fails, undo has no path to find the folder by, so it is
            // removed here.
            QDir().rmdir(target);
            throw FsError(QStringLiteral("无法归档上次发布的证据：%1").arg(QDir::toNativeSeparators(from)));
        }
        moves.emplace_back(from, to);
    }
    qCInfo(lcRunEvidence).noquote() << QStringLiteral("item %1 上次发布的证据已归档到 %2")
                                           .arg(item_id)
                                           .arg(QDir::toNativeSeparators(target));
    return moves;
}

void undo(const Moves& moves) noexcept {
    try {
        for (auto it = moves.crbegin(); it != moves.crend(); ++it)
            if (!QFile::rename(it->second, it->first))
                qCWarning(lcRunEvidence).noquote()
                    << QStringLiteral("证据归档撤回失败：%1").arg(QDir::toNativeSeparators(it->second));
        // rmdir removes only an empty folder, so a file that could not be moved back keeps its
        // place.
        if (!moves.empty())
            QDir().rmdir(QFileInfo(moves.front().second).path());
    } catch (...) {
    }
}

} // namespace tarn::run_evidence
