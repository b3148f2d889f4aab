/*
 * Collects the data for one publish run with a single joined query and copies it into an Inputs.
 * Missing rows are reported through the found flags, not as errors, and the caller has to check
 * these before using the fields they cover.
 */
#include "publish/run_inputs.h"

#include "contents/platform_texts.h"
#include "core/media_paths.h"
#include "core/platform_catalog.h"
#include "db/database.h"

namespace tarn::run_inputs {

namespace {

// LEFT JOINs throughout: each missing row (a deleted account, task or content) is a refusal the
// scheduler words itself. The platform text is the one of the account's platform.
const QString RUN_SQL = QStringLiteral(
    "SELECT i.id, i.task_id, i.account_id, a.id, a.platform, a.account_name, a.status, t.id, "
    "c.id, c.type, c.title, c.body, c.tags, c.media_paths, pt.platform, pt.title, pt.body, pt.tags, "
    "cc.portrait, cc.landscape "
    "FROM publish_task_items i "
    "LEFT JOIN accounts a ON a.id = i.account_id "
    "LEFT JOIN publish_tasks t ON t.id = i.task_id "
    "LEFT JOIN contents c ON c.id = t.content_id "
    "LEFT JOIN content_platform_texts pt ON pt.content_id = c.id AND pt.platform = a.platform "
    "LEFT JOIN content_covers cc ON cc.content_id = c.id "
    "WHERE i.id = ?");

} // namespace

// When no item has this id the callback does not run, and item_found stays false with the other
// defaults.
Inputs load(qint64 item_id) {
    Inputs in;
    in.item_id = item_id;
    Database::instance().for_each_row(RUN_SQL, {item_id}, [&in](const RowView& r) {
        in.item_found = true;
        in.task_id = r.integer(1);
        in.account_id = r.integer(2);
        // Tested on the joined a.id, since i.account_id can still hold the id of a deleted
        // account.
        in.account_found = !r.is_null(3);
        in.platform = r.text(4);
        in.account_name = r.text(5);
        in.account_status = r.text(6);
        in.task_found = !r.is_null(7);
        in.content_found = !r.is_null(8);
        // Account and task fields are already set here, so the caller can still tell which row is
        // missing.
        if (!in.content_found)
            return;
        const Row stored{{QStringLiteral("id"), r.integer(8)},  {QStringLiteral("type"), r.text(9)},
                         {QStringLiteral("title"), r.text(10)}, {QStringLiteral("body"), r.text(11)},
                         {QStringLiteral("tags"), r.text(12)},  {QStringLiteral("media_paths"), r.text(13)}};
        platform_texts::Texts texts;
        // Column 14 is NULL when the account's platform has no texts of its own; texts then stays
        // empty.
        if (!r.is_null(14))
            texts.insert(r.text(14), {r.text(15), r.text(16), r.text(17)});
        in.content = platform_texts::for_platform(stored, in.platform, texts);
        in.media = media_paths::decode(r.text(13));
        // Split from the merged content, not from column 12, so that the platform's own tags are
        // the ones used.
        in.tags = platform_catalog::split_tags(in.content.value(QStringLiteral("tags")).toString());
        in.cover = {r.text(18), r.text(19)};
    });
    return in;
}

} // namespace tarn::run_inputs
