/*
 * Runs a folder import as a modal dialog driven by a zero-interval timer on the GUI thread. The
 * constructor lists the sources, and timer turns plan them into the preview model until the phase
 * becomes Ready. The user's click then starts importing, where each turn settles rows until one
 * good content is handed to a copy job. The timer rests while that job runs and is started again
 * by its finished signal, so there is one job at a time. `_next` is shared by both passes, first
 * as an index into the sources and then into the model's rows. Cancelling sets a flag, and the
 * normal path then ends through `_finish`.
 */
#include "ui/pages/import_dialog.h"

#include "contents/content_manager.h"
#include "contents/copy_job.h"
#include "core/errors.h"
#include "core/platform_catalog.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/content_editor.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>

// Warnings about an interrupted import go to this category, so they can be filtered apart from
// other logging.
Q_LOGGING_CATEGORY(lcImportDialog, "tarn.ui.pages.import_dialog")

namespace tarn {

namespace cm = content_manager;
namespace fi = folder_import;

namespace {

// Work per event-loop turn while planning: the dialog stays responsive on thousands of sources.
constexpr qint64 PLAN_SLICE_MS = 30;

// Replaces the formats found at run time while it holds a value. The dialog copies the set in its
// constructor, so a change reaches only dialogs made afterwards.
std::optional<fi::ImageFormats> g_formats_for_tests;

// Formats are asked at run time: a build may lack a plug-in (WebP on Windows) that the list of
// image kinds offers.
fi::ImageFormats decodable_formats() {
    if (g_formats_for_tests)
        return *g_formats_for_tests;
    // Names are lowered on the way in, so the set holds one spelling per format whatever case a
    // plug-in reports.
    QSet<QString> out;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        out.insert(QString::fromLatin1(format).toLower());
    // Adds the short suffix whenever the long one is reported, so a lookup by either spelling
    // succeeds.
    if (out.contains(QStringLiteral("jpeg")))
        out.insert(QStringLiteral("jpg"));
    return out;
}

// Rounds to whole mebibytes: 5,000,000 bytes are 4.77 and read "5 MB", while 400,000 bytes read "0
// MB".
QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 0) + QStringLiteral(" MB");
}

} // namespace

void ImportDialog::set_image_formats_for_tests(const fi::ImageFormats& formats) {
    g_formats_for_tests = formats;
}

// A table has no children, so a valid parent gets 0 rows; the same holds for the columns.
int ImportPlanModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

int ImportPlanModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ImportPlanModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The order must follow the Column enum, because the section number is the index. A section
    // beyond the list yields an empty text.
    static const QStringList headers = {QStringLiteral("来源"), QStringLiteral("类型"),
                                        QStringLiteral("标题"), QStringLiteral("素材"),
                                        QStringLiteral("问题 / 提示")};
    return headers.value(section);
}

// Display text, colour and tooltips are worked out from the plan on each call. The only thing
// stored beside the plan is the outcome text, which takes the place of the findings once it is
// set.
QVariant ImportPlanModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_rows.size()))
        return {};
    const fi::Planned& p = _rows[size_t(index.row())];
    const QString& outcome = _outcomes[size_t(index.row())];
    // Red for a plan with problems, amber for one with warnings only, green for one with neither.
    if (role == Qt::ForegroundRole && index.column() == ColProblems)
        return QColor(p.ok() ? (p.warnings.isEmpty() ? "#16a34a" : "#d97706") : "#dc2626");
    // The cell shows one elided line, so the tooltip gives every finding a line of its own,
    // problems first.
    if (role == Qt::ToolTipRole && index.column() == ColProblems)
        return (p.problems + p.warnings).join(QLatin1Char('\n'));
    if (role == Qt::ToolTipRole && index.column() == ColSource)
        return QDir::toNativeSeparators(p.source);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case ColSource:
        return QFileInfo(p.source).fileName();
    case ColType:
        return p.type.isEmpty() ? QStringLiteral("—") : content_type_label(p.type);
    case ColTitle:
        return p.title;
    case ColMedia:
        if (p.media.isEmpty())
            return QStringLiteral("—");
        return (p.type == cm::TYPE_VIDEO ? QStringLiteral("1 个视频")
                                         : QStringLiteral("%1 张图片").arg(p.media.size())) +
               (p.cover.isEmpty() ? QString() : QStringLiteral(" + 封面"));
    case ColProblems:
        // An outcome wins over the plan's findings: after an import the row tells what became of
        // it.
        if (!outcome.isEmpty())
            return outcome;
        if (!p.ok())
            return p.problems.join(QStringLiteral("；"));
        return p.warnings.isEmpty() ? QStringLiteral("可导入") : p.warnings.join(QStringLiteral("；"));
    default:
        return {};
    }
}

// Rows are moved in, and each gets an empty outcome at the same position. `_rows` and `_outcomes`
// must stay equally long, since `data` and `set_outcome` use one row number for both.
void ImportPlanModel::append(std::vector<fi::Planned> planned) {
    if (planned.empty())
        return;
    const int first = int(_rows.size());
    // The last row is inclusive: 3 plans added to 10 rows announce 10 to 12. An empty batch has no
    // valid range, hence the early return.
    beginInsertRows({}, first, first + int(planned.size()) - 1);
    for (auto& p : planned) {
        _rows.push_back(std::move(p));
        _outcomes.emplace_back();
    }
    endInsertRows();
}

// The row must exist, as it indexes the vector unchecked. The signal names no roles, so the view
// asks for everything in that one cell again.
void ImportPlanModel::set_outcome(int row, const QString& outcome) {
    _outcomes[size_t(row)] = outcome;
    const QModelIndex cell = index(row, ColProblems);
    emit dataChanged(cell, cell);
}

// ---------------------------------------------------------------------------------------------

ImportDialog::ImportDialog(const QString& root, QWidget* parent) : QDialog(parent), _root(root) {
    setWindowTitle(QStringLiteral("批量导入"));
    setModal(true);
    resize(860, 560);
    // Read once here and handed to every `plan_source` call, so all sources are judged against the
    // same platforms.
    _platforms = platform_catalog::keys();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    layout->addWidget(new QLabel(
        QStringLiteral(
            "文件夹：%1\n每个子文件夹（或每个单独的视频文件）导入为一条内容；先预览，确认后才复制素材。")
            .arg(QDir::toNativeSeparators(root)),
        this));

    _model = new ImportPlanModel(this);
    _view = new QTableView(this);
    _view->setObjectName(QStringLiteral("importPreview"));
    _view->setModel(_model);
    _view->verticalHeader()->setVisible(false);
    _view->verticalHeader()->setDefaultSectionSize(30);
    _view->setSelectionBehavior(QAbstractItemView::SelectRows);
    _view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _view->setWordWrap(false);
    _view->setTextElideMode(Qt::ElideMiddle);
    auto* header = _view->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->resizeSection(ImportPlanModel::ColSource, 150);
    header->resizeSection(ImportPlanModel::ColType, 70);
    header->resizeSection(ImportPlanModel::ColTitle, 200);
    header->resizeSection(ImportPlanModel::ColMedia, 110);
    header->setStretchLastSection(true);
    layout->addWidget(_view, 1);

    _info = new QLabel(this);
    _info->setObjectName(QStringLiteral("importInfo"));
    layout->addWidget(_info);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("importProgress"));
    layout->addWidget(_progress);
    // The file under way: a 1 GiB video takes a while, and this shows that it moves.
    _file_info = new QLabel(this);
    _file_info->setObjectName(QStringLiteral("importFileInfo"));
    _file_progress = new QProgressBar(this);
    _file_progress->setObjectName(QStringLiteral("importFileProgress"));
    // Counted in thousandths, because a byte count of a large file does not fit the bar's int.
    _file_progress->setRange(0, 1000);
    layout->addWidget(_file_info);
    layout->addWidget(_file_progress);
    _file_info->hide();
    _file_progress->hide();

    auto* bottom = new QHBoxLayout();
    bottom->addWidget(new QLabel(QStringLiteral("导入为"), this));
    _as_draft = new QRadioButton(QStringLiteral("草稿"), this);
    _as_ready = new QRadioButton(QStringLiteral("待发布"), this);
    _as_draft->setChecked(true);
    bottom->addWidget(_as_draft);
    bottom->addWidget(_as_ready);
    bottom->addStretch(1);
    _import_btn = ui::make_button(QStringLiteral("开始导入"), {}, this);
    // Stays off until planning has found at least one content that can be imported.
    _import_btn->setEnabled(false);
    _cancel_btn = ui::make_button(QStringLiteral("取消"), QStringLiteral("ghostBtn"), this);
    bottom->addWidget(_import_btn);
    bottom->addWidget(_cancel_btn);
    layout->addLayout(bottom);

    connect(_import_btn, &QPushButton::clicked, this, &ImportDialog::_start_import);
    connect(_cancel_btn, &QPushButton::clicked, this, &ImportDialog::reject);

    _formats = decodable_formats();
    _sources = fi::list_sources(root);
    // At least 1, because a range of 0 to 0 turns a QProgressBar into an endless busy indicator.
    _progress->setRange(0, std::max<int>(1, int(_sources.size())));
    _progress->setValue(0);
    _info->setText(QStringLiteral("正在检查 %1 个来源…").arg(_sources.size()));
    // With interval 0 the timer fires whenever the event loop has nothing else waiting, so
    // painting and clicks get their turn between two steps.
    _tick.setInterval(0);
    connect(&_tick, &QTimer::timeout, this, [this] {
        // An exception must not travel out of a slot into Qt's event loop, so whatever a step
        // throws ends here.
        try {
            if (_phase == Phase::Planning)
                _plan_some();
            else if (_phase == Phase::Importing)
                _import_next();
        } catch (const std::exception& e) {
            // Stopped before anything is reported, so that no further step starts while the
            // message is shown.
            _tick.stop();
            qCWarning(lcImportDialog).noquote() << QStringLiteral("批量导入中断：%1").arg(e.what());
            dialogs::critical(this, QStringLiteral("批量导入中断"), QString::fromUtf8(e.what()));
            _finish();
        }
    });
    _tick.start();
}

// Plans sources until the slice is used up and appends them in one batch, so the view handles one
// insertion per turn. The time is checked between sources only: one slow source can overrun the
// slice. The turn that reaches the end counts the good rows and moves to Ready; an empty folder
// gets there on its first turn.
void ImportDialog::_plan_some() {
    QElapsedTimer slice;
    slice.start();
    std::vector<fi::Planned> batch;
    while (_next < _sources.size() && slice.elapsed() < PLAN_SLICE_MS)
        batch.push_back(fi::plan_source(_sources.at(_next++), _platforms, _formats));
    _model->append(std::move(batch));
    _progress->setValue(_next);
    if (_next < _sources.size())
        return;
    // Nothing is left to do until the user starts the import, which starts the timer again.
    _tick.stop();
    _phase = Phase::Ready;
    int good = 0;
    for (int r = 0; r < _model->size(); ++r)
        good += _model->at(r).ok() ? 1 : 0;
    _info->setText(_sources.isEmpty()
                       ? QStringLiteral("这个文件夹里没有子文件夹或视频文件")
                       : QStringLiteral("共 %1 条：可导入 %2 条，有问题 %3 条（有问题的不会导入）")
                             .arg(_model->size())
                             .arg(good)
                             .arg(_model->size() - good));
    _import_btn->setEnabled(good > 0);
}

// The phase check makes a second call harmless. The status is read from the radio buttons once and
// the buttons are locked, so all contents of a run get the same one.
void ImportDialog::_start_import() {
    if (_phase != Phase::Ready)
        return;
    _phase = Phase::Importing;
    _status = _as_ready->isChecked() ? cm::STATUS_READY : cm::STATUS_DRAFT;
    _as_draft->setEnabled(false);
    _as_ready->setEnabled(false);
    _import_btn->setEnabled(false);
    // From here on it counts rows of the model instead of sources.
    _next = 0;
    _progress->setRange(0, std::max(1, _model->size()));
    _progress->setValue(0);
    _tick.start();
}

// Defined here and not in the header, because destroying the `unique_ptr` needs the complete
// CopyJob type, which the header only declares.
ImportDialog::~ImportDialog() {
    // A copy still running is stopped and its staging removed before the dialog goes.
    if (_job)
        _job->cancel();
}

// Skips what has problems within one turn, then hands the next good content to a worker and
// waits for its end; the tick only runs again once that content is settled.
void ImportDialog::_import_next() {
    while (!_cancelled && _next < _model->size()) {
        // Advanced before the row is handled, so every `continue` moves on and `_next` is the
        // first row not yet taken, which `_finish` relies on after a cancel.
        const int row = _next++;
        const fi::Planned& p = _model->at(row);
        const QString name = QFileInfo(p.source).fileName();
        // Counts the rows settled before this one; the bar moves past it when its job has ended.
        _progress->setValue(_next - 1);
        if (!p.ok()) {
            _skipped << QStringLiteral("%1：%2").arg(name, p.problems.join(QStringLiteral("；")));
            continue;
        }
        // The name is filled in last, so a percent sign in it cannot be taken for a placeholder.
        _info->setText(QStringLiteral("正在导入 %1/%2：%3").arg(row + 1).arg(_model->size()).arg(name));
        // An Error while preparing costs only this content: it is noted and the loop goes on.
        // Other standard exceptions reach the timer's handler and end the whole run.
        try {
            // A fresh id for each content, shared with the job and read back by `_on_job_finished`
            // once the outcome is Done.
            _job_id = std::make_shared<qint64>(0);
            _job = creation_job(std::shared_ptr<cm::Creation>(fi::prepare_import(p, _status)), _job_id);
        } catch (const Error& e) {
            _skipped << QStringLiteral("%1：%2").arg(name, e.message());
            _model->set_outcome(row, QStringLiteral("导入失败：%1").arg(e.message()));
            continue;
        }
        _job_row = row;
        // Without this the next turn would start another content and replace the running job.
        _tick.stop();
        _file_info->setText(QStringLiteral("正在复制 %1…").arg(name));
        _file_progress->setValue(0);
        _file_info->show();
        _file_progress->show();
        // Connected before `start`, so that not even the first signals are missed.
        connect(_job.get(), &CopyJob::progress, this, &ImportDialog::_on_copy_progress);
        connect(_job.get(), &CopyJob::finished, this, &ImportDialog::_on_job_finished);
        _job->start();
        return;
    }
    // Reached when no row is left or when a cancel was noticed between two contents.
    _finish();
}

// The text follows the single file, while the bar follows all bytes of the content.
void ImportDialog::_on_copy_progress(int file, int files, const QString& name, qint64 file_done,
                                     qint64 file_total, qint64 done, qint64 total) {
    // The last three texts go in with one call, so a file name containing "%4" is not replaced by
    // a size.
    _file_info->setText(QStringLiteral("正在复制第 %1/%2 个文件：%3（%4 / %5）")
                            .arg(file)
                            .arg(files)
                            .arg(name, megabytes(file_done), megabytes(file_total)));
    // 256 of 1024 bytes give 250 of 1000. The divisor is at least 1 for a content without bytes,
    // and the result is capped at the end of the range.
    _file_progress->setValue(int(std::min<qint64>(1000, done * 1000 / std::max<qint64>(1, total))));
}

void ImportDialog::_on_job_finished() {
    // Nothing may leave this slot; the job already turned what it met into its outcome.
    try {
        const int row = _job_row;
        const fi::Planned& p = _model->at(row);
        const QString name = QFileInfo(p.source).fileName();
        // The job's outcome decides, not `_cancelled`: a content that was completed before the
        // cancel took hold counts as created.
        switch (_job->outcome()) {
        case CopyJob::Outcome::Done:
            _created << *_job_id;
            fi::log_imported(p, *_job_id);
            _model->set_outcome(row, QStringLiteral("已导入"));
            break;
        case CopyJob::Outcome::Cancelled:
            _skipped << QStringLiteral("%1：已取消").arg(name);
            _model->set_outcome(row, QStringLiteral("已取消"));
            break;
        default:
            _skipped << QStringLiteral("%1：%2").arg(name, _job->error());
            _model->set_outcome(row, QStringLiteral("导入失败：%1").arg(_job->error()));
            break;
        }
        // `_next` already stands one past this row, so finishing row 0 shows 1.
        _progress->setValue(_next);
    } catch (const std::exception& e) {
        qCWarning(lcImportDialog).noquote() << QStringLiteral("批量导入中断：%1").arg(e.what());
    }
    // Deleted on a later turn: this slot runs inside the job's own signal.
    _job.release()->deleteLater();
    _job_row = -1;
    _file_info->hide();
    _file_progress->hide();
    // Also started after a failure or a cancel: the next turn takes the next row, or sees the flag
    // and finishes.
    _tick.start();
}

// Built from what was recorded so far. The joined reasons are inserted last, so percent signs in
// file names stay as they are.
QString ImportDialog::summary() const {
    QString text =
        QStringLiteral("已导入 %1 条内容（%2）").arg(_created.size()).arg(content_status_label(_status));
    if (_cancelled)
        text += QStringLiteral("，导入已取消");
    if (!_skipped.isEmpty())
        text +=
            QStringLiteral("\n\n跳过 %1 条：\n%2").arg(_skipped.size()).arg(_skipped.join(QLatin1Char('\n')));
    return text;
}

void ImportDialog::_finish() {
    _tick.stop();
    // Rows before `_next` have been settled one by one; the rest were never reached and are listed
    // as cancelled.
    if (_cancelled)
        for (int r = _next; r < _model->size(); ++r)
            _skipped << QStringLiteral("%1：已取消").arg(QFileInfo(_model->at(r).source).fileName());
    // Set before the signal, so a receiver already finds `import_done()` true and both lists
    // complete.
    _phase = Phase::Done;
    _info->setText(QStringLiteral("导入完成"));
    emit import_finished();
    dialogs::information(this, QStringLiteral("批量导入完成"), summary());
    accept();
}

// Serves the cancel button as well as Esc and the window's close button, which QDialog routes
// here. During an import it only asks for the end and the dialog stays open until `_finish`
// accepts it; in the other phases it closes at once.
void ImportDialog::reject() {
    // The copy under way stops and is removed; what was created before stays.
    if (_phase == Phase::Importing) {
        _cancelled = true;
        // Between two contents there is no job, and the timer's next turn notices the flag
        // instead.
        if (_job)
            _job->cancel();
        _cancel_btn->setEnabled(false);
        _info->setText(QStringLiteral("正在取消…"));
        return;
    }
    // Planning would otherwise go on behind a closed dialog.
    _tick.stop();
    QDialog::reject();
}

} // namespace tarn
