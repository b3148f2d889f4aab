// The stored words of the ledger's and the roster's states: the database holds them, so a
// reordered enum or a changed word would misread every row written before.

#include "core/states.h"

#include <QtTest>

using namespace tarn;

class StatesTest : public QObject {
    Q_OBJECT
private slots:
    void stored_words_read_back();
};

void StatesTest::stored_words_read_back() {
    using states::Item;
    using states::Light;
    using states::Task;
    const std::pair<Item, const char*> items[] = {{Item::queued, "queued"},
                                                  {Item::running, "running"},
                                                  {Item::success, "success"},
                                                  {Item::failed, "failed"},
                                                  {Item::unknown, "unknown"}};
    for (const auto& [state, word] : items) {
        QCOMPARE(states::text(state), QString::fromLatin1(word));
        QCOMPARE(states::item_from(QString::fromLatin1(word)), std::optional<Item>(state));
        QCOMPARE(states::is_final(state), state != Item::queued && state != Item::running);
    }
    const std::pair<Task, const char*> tasks[] = {
        {Task::queued, "queued"}, {Task::running, "running"}, {Task::done, "done"}};
    for (const auto& [state, word] : tasks) {
        QCOMPARE(states::text(state), QString::fromLatin1(word));
        QCOMPARE(states::task_from(QString::fromLatin1(word)), std::optional<Task>(state));
    }
    const std::pair<Light, const char*> lights[] = {
        {Light::green, "green"}, {Light::yellow, "yellow"}, {Light::red, "red"}};
    for (const auto& [light, word] : lights) {
        QCOMPARE(states::text(light), QString::fromLatin1(word));
        QCOMPARE(states::light_from(QString::fromLatin1(word)), std::optional<Light>(light));
    }
    // Words of another kind, another case or none are no state.
    QCOMPARE(states::item_from(u"done"), std::nullopt);
    QCOMPARE(states::task_from(u"success"), std::nullopt);
    QCOMPARE(states::light_from(u"Red"), std::nullopt);
    QCOMPARE(states::light_from(u""), std::nullopt);
}

QTEST_GUILESS_MAIN(StatesTest)
#include "test_states.moc"
