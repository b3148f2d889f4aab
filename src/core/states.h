#pragma once

// The states the ledger and the roster store, each as one enum with its one stored word: a
// publish item, a publish task and an account's light. Code compares enums; the words appear
// only here (and in SQL built from them).

#include <QString>
#include <QStringView>

#include <optional>

namespace tarn::states {

enum class Item { queued, running, success, failed, unknown };
enum class Task { queued, running, done };
enum class Light { green, yellow, red };

// "queued", "running", "success", "failed", "unknown"
QString text(Item state);
// "queued", "running", "done"
QString text(Task state);
// "green", "yellow", "red"
QString text(Light light);

// nullopt for a word that is not a state of its kind.
std::optional<Item> item_from(QStringView word);
std::optional<Task> task_from(QStringView word);
std::optional<Light> light_from(QStringView word);

// success, failed and unknown: the run is over.
bool is_final(Item state);

} // namespace tarn::states
