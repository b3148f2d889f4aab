#include "ui/pages/accounts_texts.h"

#include "core/clock.h"
#include "core/platform_catalog.h"
#include "db/database.h"
#include "publish/pacer.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/common.h"
#include "ui/pages/accounts_delegate.h"
#include "ui/pages/accounts_model.h"

#include <QDateTime>
#include <QHeaderView>
#include <QMap>
#include <QSet>
#include <QTableView>

namespace tarn {

namespace am = account_manager;
namespace ts = task_service;

namespace {

using Model = AccountsTableModel;

// Room beside the widest text of a column, so that columns do not read as one run of text.
constexpr int COLUMN_GAP = 8;
// Beyond this a very long nickname or name is elided even when there is room.
constexpr int MAX_TEXT_COLUMN = 240;

} // namespace

void fit_account_columns(QTableView* table, AccountsTableModel* model,
                         const AccountActionsDelegate* actions) {
    table->ensurePolished(); // widths in the style sheet's font, also before the first show
    QHeaderView* header = table->horizontalHeader();
    const QList<int> widest = model->widest_texts(table->font());
    // The delegate's padding around a text, taken from one real cell.
    int padding = 12;
    if (model->rowCount() > 0) {
        const QModelIndex sample = model->index(0, Model::ColPlatform);
        padding = table->sizeHintForIndex(sample).width() -
                  table->fontMetrics().horizontalAdvance(sample.data().toString());
    }
    auto want = [&](int c) {
        const int title = header->fontMetrics().horizontalAdvance(
            model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
        return qMax(title, widest.at(c)) + padding + COLUMN_GAP;
    };

    // The header never lets a section be narrower than its minimum: counting with less would
    // push the actions column out of the view.
    const int min_text = qMax(MIN_TEXT_COLUMN, header->minimumSectionSize());
    // The remark takes what is left, but at least room for its title.
    const int remark_title =
        header->fontMetrics().horizontalAdvance(
            model->headerData(Model::ColRemark, Qt::Horizontal, Qt::DisplayRole).toString()) +
        padding;
    const int min_remark = qMax(qMax(MIN_REMARK_COLUMN, remark_title), header->minimumSectionSize());
    QList<int> width(Model::ColumnCount, 0);
    const QList<int> short_columns = {Model::ColStatus, Model::ColPlatform, Model::ColChecked};
    int fixed = actions->actions_width();
    width[Model::ColActions] = fixed;
    for (int c : short_columns) {
        width[c] = want(c);
        fixed += width[c];
    }
    const QList<int> text_columns = {Model::ColNickname, Model::ColName, Model::ColGroup};
    int wanted = min_remark;
    for (int c : text_columns) {
        width[c] = qBound(min_text, want(c), MAX_TEXT_COLUMN);
        wanted += width[c];
    }
    // The short columns give up their gap before a text column is cut.
    if (fixed + wanted > table->viewport()->width()) {
        for (int c : short_columns) {
            const int gap = qBound(0, width[c] - header->minimumSectionSize(), COLUMN_GAP);
            width[c] -= gap;
            fixed -= gap;
        }
    }

    // The text columns share what is left; in a narrow window they shrink (and elide) while
    // the action buttons keep their room.
    const int available = qMax(0, table->viewport()->width() - fixed);
    if (wanted > available) {
        // A column asking for less than an even share keeps its width; the others split the rest
        // evenly. (Shrinking all in proportion put the short ones below their minimum, and the
        // header, which never goes below it, pushed the actions out.)
        int left = qMax(0, available - min_remark);
        QList<int> open = text_columns;
        for (bool settled = true; settled && !open.isEmpty();) {
            settled = false;
            const int share = left / int(open.size());
            for (int c : open) {
                if (width[c] <= share) {
                    left -= width[c];
                    open.removeOne(c);
                    settled = true;
                    break;
                }
            }
        }
        for (qsizetype i = 0; i < open.size(); ++i) {
            width[open[i]] = qMax(min_text, left / int(open.size() - i));
            left -= width[open[i]];
        }
    }
    int used = 0;
    for (int c = 0; c < Model::ColumnCount; ++c)
        used += c == Model::ColRemark ? 0 : width[c];
    width[Model::ColRemark] = qMax(min_remark, table->viewport()->width() - used);

    for (int c = 0; c < Model::ColumnCount; ++c)
        if (header->sectionSize(c) != width[c])
            header->resizeSection(c, width[c]);
}

QHash<qint64, QString> account_publish_notes(PublishScheduler* scheduler) {
    QHash<qint64, QString> notes;
    const Rows rows = Database::instance().query(
        QStringLiteral("SELECT i.id AS item_id, i.account_id AS account_id, i.status AS item_status, "
                       "t.mode AS mode, "
                       "t.scheduled_at AS scheduled_at FROM publish_task_items i "
                       "JOIN publish_tasks t ON t.id = i.task_id "
                       "WHERE i.status IN (?, ?) AND t.status IN (?, ?)"),
        {ts::ITEM_QUEUED, ts::ITEM_RUNNING, ts::TASK_QUEUED, ts::TASK_RUNNING});
    const QString now = clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QHash<qint64, QString> next_time; // earliest scheduled time still to come
    QHash<qint64, QDateTime> paced;   // earliest start the pacing rules expect
    QSet<qint64> running, waiting;
    for (const Row& r : rows) {
        const qint64 id = r.value(QStringLiteral("account_id")).toLongLong();
        const QString at = r.value(QStringLiteral("scheduled_at")).toString().trimmed();
        if (r.value(QStringLiteral("item_status")).toString() == ts::ITEM_RUNNING)
            running.insert(id);
        else if (r.value(QStringLiteral("mode")).toString() == ts::MODE_SCHEDULED && at > now)
            next_time[id] = next_time.contains(id) ? qMin(next_time[id], at) : at;
        else {
            waiting.insert(id); // due: its turn comes with the queue's gaps and pacing
            const QDateTime start =
                scheduler
                    ? scheduler->pacer()->estimated_start(r.value(QStringLiteral("item_id")).toLongLong())
                    : QDateTime();
            if (start.isValid() && (!paced.contains(id) || start < paced[id]))
                paced[id] = start;
        }
    }
    if (scheduler && scheduler->running_account())
        running.insert(*scheduler->running_account());
    for (auto it = next_time.cbegin(); it != next_time.cend(); ++it)
        notes.insert(it.key(), QStringLiteral("%1 发布").arg(it.value().startsWith(now.left(10))
                                                                 ? it.value().mid(11, 5)
                                                                 : ui::short_time(it.value())));
    const QDateTime now_time = clock::now();
    for (qint64 id : std::as_const(waiting)) {
        const auto at = paced.constFind(id);
        if (at == paced.cend() || *at <= now_time)
            notes.insert(id, QStringLiteral("待发布"));
        else
            notes.insert(id, QStringLiteral("约 %1 发布")
                                 .arg(at->date() == now_time.date()
                                          ? at->toString(QStringLiteral("HH:mm"))
                                          : at->toString(QStringLiteral("MM-dd HH:mm"))));
    }
    for (qint64 id : std::as_const(running))
        notes.insert(id, QStringLiteral("发布中"));
    return notes;
}

BannerTexts account_banner_texts(const std::vector<account_manager::AccountLine>& accounts,
                                 const QStringList& lights) {
    BannerTexts out;
    QStringList red_names;
    int red = 0;
    int stale = 0;
    QMap<QString, int> stale_platforms; // platform -> how many of its accounts are stale
    for (size_t i = 0; i < accounts.size(); ++i) {
        const am::AccountLine& line = accounts[i];
        if (line.status == am::STATUS_RED) {
            if (++red <= 3)
                red_names.append(line.nickname.isEmpty() ? line.account_name : line.nickname);
        } else if (lights.at(qsizetype(i)) == am::STATUS_YELLOW) {
            ++stale;
            ++stale_platforms[line.platform];
        }
    }
    if (red > 0) {
        const QString more = red > 3 ? QStringLiteral(" 等 %1 个").arg(red) : QString();
        out.red =
            (QStringLiteral("⚠ 有 %1 个账号登录已失效（已置顶标红）：%2%3。请重新登录后再安排发布任务。")
                 .arg(red)
                 .arg(red_names.join(QStringLiteral("、")), more));
    }
    if (stale > 0) {
        // Each platform may have its own rule: one number when they agree, else each platform's.
        QMap<int, QStringList> by_days;
        for (auto it = stale_platforms.cbegin(); it != stale_platforms.cend(); ++it)
            by_days[am::stale_days(it.key())] << it.key();
        if (by_days.size() == 1) {
            out.stale = (QStringLiteral("有 %1 个账号凭据超过 %2 天未验证，建议点击「检测」确认状态。")
                             .arg(stale)
                             .arg(by_days.firstKey()));
        } else {
            QStringList parts;
            for (auto it = stale_platforms.cbegin(); it != stale_platforms.cend(); ++it)
                parts << QStringLiteral("%1 %2 天")
                             .arg(platform_catalog::label(it.key()))
                             .arg(am::stale_days(it.key()));
            out.stale =
                (QStringLiteral("有 %1 个账号凭据超过平台期限未验证（%2），建议点击「检测」确认状态。")
                     .arg(stale)
                     .arg(parts.join(QStringLiteral("、"))));
        }
    }
    return out;
}

} // namespace tarn
