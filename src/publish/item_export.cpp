/*
 * Turns the items that pass a filter into CSV lines for a spreadsheet. A first read fixes which
 * items are exported, their order and their states; the remaining columns are then fetched in
 * chunks and matched back by item id. Each text passes through the field escaping before it is
 * joined into a line, and the lines go to a save file that takes the target's place on commit.
 */
#include "publish/item_export.h"

#include "core/errors.h"
#include "core/platform_catalog.h"
#include "db/database.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcExport, "tarn.publish.item_export")

namespace tarn::item_export {

namespace {

// Items read per query: a long history is exported without one statement per item, and without
// a parameter list longer than SQLite takes.
constexpr qsizetype CHUNK = 500;

// Gives the folder that holds the evidence: a path to an existing file is cut to its directory, so
// "C:/e/7/a.png" becomes "C:\e\7" on Windows. A path that is not an existing file, including one
// deleted since, is exported as stored.
QString evidence_folder(const QString& stored) {
    const QString path = stored.trimmed();
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    return QDir::toNativeSeparators(info.isFile() ? info.absolutePath() : path);
}

} // namespace

QStringList headers() {
    return {QStringLiteral("任务"),    QStringLiteral("内容"),     QStringLiteral("平台"),
            QStringLiteral("账号"),    QStringLiteral("状态"),     QStringLiteral("说明"),
            QStringLiteral("定时"),    QStringLiteral("开始时间"), QStringLiteral("结束时间"),
            QStringLiteral("证据目录")};
}

QString field(const QString& text) {
    QString value = text;
    // The empty check has to come first, because front() must not be called on an empty string.
    if (!value.isEmpty() && QStringLiteral("=+-@").contains(value.front()))
        value.prepend(u'\'');
    if (!value.contains(u',') && !value.contains(u'"') && !value.contains(u'\n') && !value.contains(u'\r'))
        return value;
    // Inner quotes are doubled before the outer pair is added, or the outer pair would be doubled
    // too. With the apostrophe from above, =a,"b" ends as "'=a,""b""".
    value.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return QStringLiteral("\"%1\"").arg(value);
}

int write_csv(const task_service::ItemFilter& filter, const QString& path,
              const std::function<QString(const QString&)>& state_text) {
    const auto items = task_service::matching_items(filter);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("无法写入导出文件 %1：%2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    auto line = [](const QStringList& fields) {
        QStringList out;
        out.reserve(fields.size());
        for (const QString& f : fields)
            out << field(f);
        return (out.join(u',') + QStringLiteral("\r\n")).toUtf8();
    };
    int written = 0;
    file.write("\xEF\xBB\xBF");
    file.write(line(headers()));
    // With 1200 items the chunks are 0-499, 500-999 and 1000-1199.
    for (qsizetype first = 0; first < qsizetype(items.size()); first += CHUNK) {
        const qsizetype last = std::min<qsizetype>(qsizetype(items.size()), first + CHUNK);
        QStringList ids;
        for (qsizetype i = first; i < last; ++i)
            ids << QString::number(items[size_t(i)].item_id);
        // Keyed by item id because the IN query promises no row order; the loop after it restores
        // the filter's order.
        QHash<qint64, QStringList> rows;
        Database::instance().for_each_row(
            QStringLiteral(
                "SELECT i.id, t.id, c.title, a.platform, a.account_name, a.nickname, "
                "i.result_reason, t.mode, t.scheduled_at, i.started_at, i.finished_at, "
                "i.evidence_path FROM publish_task_items i JOIN publish_tasks t ON t.id = i.task_id "
                "LEFT JOIN contents c ON c.id = t.content_id LEFT JOIN accounts a ON a.id = "
                "i.account_id WHERE i.id IN (%1)")
                .arg(ids.join(u',')),
            {}, [&](const RowView& r) {
                const QString nickname = r.text(5);
                // The values must stay in the order of headers(). The empty fifth one is the
                // state's place, filled in below.
                rows.insert(r.integer(0),
                            {QString::number(r.integer(1)),
                             r.is_null(2) ? QStringLiteral("（内容已删除）") : r.text(2),
                             platform_catalog::label(r.text(3)),
                             nickname.trimmed().isEmpty() ? r.text(4) : nickname, QString(), r.text(6),
                             r.text(7) == task_service::MODE_SCHEDULED ? r.text(8).trimmed() : QString(),
                             r.text(9), r.text(10), evidence_folder(r.text(11))});
            });
        for (qsizetype i = first; i < last; ++i) {
            const auto& m = items[size_t(i)];
            QStringList fields = rows.value(m.item_id);
            if (fields.isEmpty())
                continue; // removed between the two reads
            // The state comes from the first read, the one the filter was applied to.
            fields[4] = state_text(m.status);
            file.write(line(fields));
            ++written;
        }
    }
    // commit() also fails when an earlier write did, so the writes above need no check of their
    // own.
    if (!file.commit())
        throw Error(QStringLiteral("导出文件写入失败 %1：%2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    qCInfo(lcExport).noquote() << QStringLiteral("已导出 %1 条发布记录到 %2").arg(written).arg(path);
    return written;
}

} // namespace tarn::item_export
