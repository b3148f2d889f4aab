#pragma once

// 批量导入: plans every source of a folder (preview with problems, nothing copied), then creates
// the good contents one per event-loop turn with progress and cancel, and sums up.

#include "contents/folder_import.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QTimer>

#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableView;

namespace tarn {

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

    ImportPlanModel* model() const { return _model; }
    bool planning_done() const { return _phase != Phase::Planning; }
    bool import_done() const { return _phase == Phase::Done; }
    QList<qint64> created() const { return _created; }
    // Source and reason of every planned content that was not created.
    QStringList skipped() const { return _skipped; }
    QString summary() const;

    // While importing, closing only asks to stop after the content under way.
    void reject() override;

signals:
    void import_finished();

private:
    enum class Phase { Planning, Ready, Importing, Done };
    void _plan_some();
    void _start_import();
    void _import_one();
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

    ImportPlanModel* _model = nullptr;
    QTableView* _view = nullptr;
    QLabel* _info = nullptr;
    QProgressBar* _progress = nullptr;
    QRadioButton* _as_draft = nullptr;
    QRadioButton* _as_ready = nullptr;
    QPushButton* _import_btn = nullptr;
    QPushButton* _cancel_btn = nullptr;
};

} // namespace tarn
