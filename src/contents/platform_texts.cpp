/*
 * Stores texts that replace a content's common title, body or tags on single platforms, and lays
 * them over a content row on request. Saving replaces the whole set of a content, loading returns
 * it as a map by platform key, and for_platform merges one entry into a copy of the row.
 */
#include "contents/platform_texts.h"

#include "core/errors.h"
#include "db/database.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPlatformTexts, "tarn.contents.platform_texts")

namespace tarn::platform_texts {

namespace {

Database& db() {
    return Database::instance();
}

// Deleting and inserting share one transaction, so a failed insert does not cost the old texts. A
// platform missing from `texts` loses its row.
void write(qint64 content_id, const Texts& texts) {
    db().transaction([&] {
        db().execute(QStringLiteral("DELETE FROM content_platform_texts WHERE content_id = ?"), {content_id});
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            if (it.value().empty())
                continue;
            // Title and tags are trimmed but the body keeps its white space, matching what
            // Text::empty() counts as empty.
            db().execute(
                QStringLiteral("INSERT INTO content_platform_texts (content_id, platform, title, body, "
                               "tags) VALUES (?, ?, ?, ?, ?)"),
                {content_id, it.key(), it.value().title.trimmed(), it.value().body,
                 it.value().tags.trimmed()});
        }
    });
}

} // namespace

Texts load(qint64 content_id) {
    Texts out;
    const Rows rows = db().query(
        QStringLiteral("SELECT platform, title, body, tags FROM content_platform_texts WHERE content_id = ?"),
        {content_id});
    for (const Row& r : rows)
        out.insert(r.value(QStringLiteral("platform")).toString(),
                   Text{r.value(QStringLiteral("title")).toString(),
                        r.value(QStringLiteral("body")).toString(),
                        r.value(QStringLiteral("tags")).toString()});
    return out;
}

void save(qint64 content_id, const Texts& texts) {
    try {
        write(content_id, texts);
    } catch (const DbError& e) {
        throw ContentError(QStringLiteral("分平台文案保存失败：%1").arg(e.message()));
    }
    qCDebug(lcPlatformTexts).noquote()
        << QStringLiteral("内容 %1 的分平台文案已保存：%2 个平台").arg(content_id).arg(texts.size());
}

// Runs inside the database as one statement. The first placeholder is the new content_id and the
// second picks the source rows, hence the target before the source. Unlike save, it lets a DbError
// through.
void copy(qint64 from_content_id, qint64 to_content_id) {
    db().execute(
        QStringLiteral("INSERT INTO content_platform_texts (content_id, platform, title, body, tags) "
                       "SELECT ?, platform, title, body, tags FROM content_platform_texts "
                       "WHERE content_id = ?"),
        {to_content_id, from_content_id});
}

// Each field is decided on its own: a text with only a title changes the title and leaves the
// common body and tags. This overload runs no query, so texts loaded once can serve several
// platforms.
Row for_platform(const Row& content, const QString& platform, const Texts& texts) {
    const auto found = texts.find(platform);
    if (found == texts.end())
        return content;
    Row out = content;
    if (!found->title.trimmed().isEmpty())
        out.insert(QStringLiteral("title"), found->title);
    if (!found->body.isEmpty())
        out.insert(QStringLiteral("body"), found->body);
    if (!found->tags.trimmed().isEmpty())
        out.insert(QStringLiteral("tags"), found->tags);
    return out;
}

Row for_platform(const Row& content, const QString& platform) {
    bool ok = false;
    const qint64 id = content.value(QStringLiteral("id")).toLongLong(&ok);
    // Without a positive id there is nothing to look up, so no query is made.
    if (!ok || id <= 0)
        return content;
    return for_platform(content, platform, load(id));
}

} // namespace tarn::platform_texts
