#pragma once

// What an item's evidence folder says of the engine runs it had, for the moments when the ledger
// may have lost track: start-up after a crash or a power cut, a due scheduled task, and the
// hand-over of every item. The folder, not the ledger, proves that the engine had an item.
//
// A folder speaks when its top level holds a result marker (written before the final state goes
// to the ledger), a run.log, the streamed .stdout.part/.stderr.part of a run cut off, or the
// hand-over stamp written just before the engine is started. A retry a person confirms moves
// these into attempt_<n>/ beside them, so that the next attempt starts with a folder that is
// silent and the earlier ones stay archived.

#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarn::run_evidence {

inline const QString RESULT_MARKER = QStringLiteral(".engine_result.json");
inline const QString HANDOVER_STAMP = QStringLiteral(".handover");
inline const QString RUN_LOG = QStringLiteral("run.log");
inline const QString STDOUT_PART = QStringLiteral(".stdout.part");
inline const QString STDERR_PART = QStringLiteral(".stderr.part");

// The ledger lost the item's start, but its folder shows that the engine had it.
inline const QString ENGINE_HAD_IT_REASON =
    QStringLiteral("应用中断前发布引擎已接收本条（证据目录中有运行记录），无法确认是否已发布；"
                   "本条已转为待确认，请人工核验后再重试");

// data/evidence, without creating anything.
QString evidence_root();
QString folder_of(qint64 item_id);

struct Verdict {
    qint64 item_id = 0;
    QString state; // success, failed or unknown
    QString reason;
    QString evidence; // run.log's native path, or empty
    bool from_marker = false;
};

// The verdict of an item's folder, or nothing when no run of the engine left a trace there.
// `ledger_running`: the ledger itself still has the item running (it knew the engine had it), so
// a run without a marker keeps the usual interruption text. Streamed parts are turned into
// run.log on the way.
std::optional<Verdict> read(qint64 item_id, bool ledger_running);

// Those of `item_ids` that have a folder: a look at each when they are few, one listing of
// data/evidence when they are many (start-up after a long bulk publish was cut off).
QSet<qint64> with_folders(const QList<qint64>& item_ids);

// The item folders of data/evidence, read a part at a time: a history's evidence can hold a
// folder for each of millions of items, and the start-up repair reads it between events.
class FolderListing {
public:
    FolderListing();
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    // Appends the item ids of up to `count` more entries; false once the listing has ended.
    bool next(int count, std::vector<qint64>& ids);

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Just before the engine starts: the folder says from now on that the engine may have the item,
// whatever the ledger keeps of it.
void write_handover_stamp(const QString& folder, qint64 item_id);

// Moves what the last attempt left at the top of the item's folder into attempt_<n>/ (n one
// above the highest there). Returns the moves made, for `undo`; throws FsError when a move fails
// (what was moved so far is moved back first).
using Moves = std::vector<std::pair<QString, QString>>;
Moves archive_attempt(qint64 item_id);
void undo(const Moves& moves) noexcept;

} // namespace tarn::run_evidence
