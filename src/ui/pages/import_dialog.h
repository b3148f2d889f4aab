#pragma once

// 批量导入: plans every source of a folder (preview with problems, nothing copied), then creates
// the good contents one after the other, each copied on a worker with progress for every file and
// a cancel that leaves no half content, and sums up.

#include "contents/folder_import.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QTimer>

#include <memory>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableView;

namespace tarn {

class CopyJob;

class ImportPlanModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColSource, ColType, ColTitle, ColMedia, ColProblems, ColumnCount };
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void append(std::vector<folder_import::Planned> planned);
    void set_outcome(int row, const QString& outcome);
    const folder_import::Planned& at(int row) const { return _rows.at(size_t(row)); }
    int size() const { return int(_rows.size()); }

private:
    std::vector<folder_import::Planned> _rows;
    std::vector<QString> _outcomes;
};

class ImportDialog final : public QDialog {
    Q_OBJECT
public:
    ImportDialog(const QString& root, QWidget* parent);
    ~ImportDialog() override;

    ImportPlanModel* model() const { return _model; }
    bool planning_done() const { return _phase != Phase::Planning; }
    bool import_done() const { return _phase == Phase::Done; }
    QList<qint64> created() const { return _created; }
    // Source and reason of every planned content that was not created.
    QStringList skipped() const { return _skipped; }
    QString summary() const;

    // While importing, closing stops the copy under way (that content is not created) and the rest.
    void reject() override;
    // Image formats the import takes, as found on this computer (tests narrow them).
    static void set_image_formats_for_tests(const folder_import::ImageFormats& formats);

signals:
    void import_finished();

private:
    enum class Phase { Planning, Ready, Importing, Done };
    void _plan_some();
    void _start_import();
    void _import_next();
    void _on_job_finished();
    void _on_copy_progress(int file, int files, const QString& name, qint64 file_done, qint64 file_total,
                           qint64 done, qint64 total);
    void _finish();

    QString _root;
    QStringList _sources;
    QStringList _platforms;
    int _next = 0;
    Phase _phase = Phase::Planning;
    bool _cancelled = false;
    QString _status;
    QList<qint64> _created;
    QStringList _skipped;
    QTimer _tick;
    folder_import::ImageFormats _formats;
    std::unique_ptr<CopyJob> _job;
    int _job_row = -1;
    std::shared_ptr<qint64> _job_id;

    ImportPlanModel* _model = nullptr;
    QTableView* _view = nullptr;
    QLabel* _info = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _file_info = nullptr;
    QProgressBar* _file_progress = nullptr;
    QRadioButton* _as_draft = nullptr;
    QRadioButton* _as_ready = nullptr;
    QPushButton* _import_btn = nullptr;
    QPushButton* _cancel_btn = nullptr;
};

} // namespace tarn
