#include "publish/task_preview.h"

#include "db/database.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPreview, "tarn.publish.task_preview")

namespace tarn::task_preview {

namespace {

Database& db() {
    return Database::instance();
}

} // namespace

QHash<qint64, AccountExtra> account_extras() {
    QHash<qint64, AccountExtra> extras;
    db().for_each_row(QStringLiteral("SELECT id, group_name, remark FROM accounts "
                                     "WHERE group_name <> '' OR remark <> ''"),
                      {}, [&](const RowView& r) {
                          extras.insert(r.integer(0), {r.text(1), r.text(2)});
                      });
    return extras;
}

std::vector<ContentChoice> content_choices() {
    std::vector<ContentChoice> out;
    db().for_each_row(
        QStringLiteral(
            "SELECT id, type, status, title, substr(created_at, 1, 10) FROM contents ORDER BY id DESC"),
        {}, [&](const RowView& r) {
            out.push_back({r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4)});
        });
    return out;
}

} // namespace tarn::task_preview
