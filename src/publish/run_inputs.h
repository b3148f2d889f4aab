#pragma once

// Everything the start of one publish run needs, read in one statement: the item, its task, the
// account, the content with the platform's own texts in place, the covers and the decoded media.

#include "contents/covers.h"
#include "core/row.h"

#include <QString>
#include <QStringList>

namespace tarn::run_inputs {

struct Inputs {
    qint64 item_id = 0;
    bool item_found = false;
    qint64 task_id = 0;
    qint64 account_id = 0;
    bool account_found = false;
    QString platform;
    QString account_name;
    QString account_status;
    bool task_found = false;
    bool content_found = false;
    // id, type, title, body, tags and media_paths (as stored), the platform's own title, body and
    // tags in place of the common ones where it has them.
    Row content;
    QStringList media;
    QStringList tags;
    covers::Covers cover;
};

// Throws DbError.
Inputs load(qint64 item_id);

} // namespace tarn::run_inputs
