#pragma once

// A draft task seen whole before it exists: the content, the accounts, the text each platform
// would receive, what refuses which accounts, the advice, and where this content was published
// before. The publish center asks its questions from one preview, and create_task checks a new
// task with the same code, so the two can never disagree about what is allowed.

#include "core/row.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace tarn::task_preview {

// ---- what the publish center offers to choose from ----

struct AccountExtra {
    QString group_name;
    QString remark;
};
// 分组 and remark of the accounts that have either, by id: the roster's choices carry neither.
QHash<qint64, AccountExtra> account_extras();

struct ContentChoice {
    qint64 id = 0;
    QString type, status, title;
    QString created_day; // "yyyy-MM-dd"
};
// Every content, newest first.
std::vector<ContentChoice> content_choices();

} // namespace tarn::task_preview
