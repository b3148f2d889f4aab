#pragma once

// What the contents page lists, read from the store without the bodies and media that fill the
// table: the listed fields, the media counts, the ids a search finds, and the log of contents
// changed since the page last looked.

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <vector>

namespace tarn::content_listing {

struct Listed {
    qint64 id = 0;
    QString type, status, title, tags, created_at;
};
// Every content, newest first.
void for_each_listed(const std::function<void(Listed&&)>& take);

// How many media files a content holds; read on its own because the paths are most of a
// content's size.
int media_count(qint64 id);
QHash<qint64, int> media_counts();

// The store's search (LIKE on title, body and tags) for ids only; limited to `among` unless empty.
QSet<qint64> search_ids(const QString& search, const std::vector<qint64>& among);

// The log of changed contents on this connection (set up on first use). A token names the log:
// sequence numbers are only comparable under the same token.
QString token();
qint64 last_seq();
// Ids changed after `seq`; `last` becomes the newest sequence number seen.
std::vector<qint64> changed_since(qint64 seq, qint64& last);
// PRAGMA data_version: moves when another connection wrote, which the log does not see.
qint64 data_version();

} // namespace tarn::content_listing
