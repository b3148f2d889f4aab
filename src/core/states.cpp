/*
 * Turns states into their stored words and back. Each array holds its words at the positions of
 * the enum's values, so text indexes by the value, and the reverse lookup casts the index it found
 * back to the enum.
 */
#include "core/states.h"

#include <array>
#include <iterator>

namespace tarn::states {

namespace {

// In enum order.
constexpr std::array<const char16_t*, 5> ITEM_WORDS = {u"queued", u"running", u"success", u"failed",
                                                       u"unknown"};
constexpr std::array<const char16_t*, 3> TASK_WORDS = {u"queued", u"running", u"done"};
constexpr std::array<const char16_t*, 3> LIGHT_WORDS = {u"green", u"yellow", u"red"};

template <class E, size_t N>
std::optional<E> find(const std::array<const char16_t*, N>& words, QStringView word) {
    // The compare is exact and case-sensitive: "failed" sits at index 3 of ITEM_WORDS and gives
    // Item::failed, while "Failed" gives nullopt.
    for (size_t i = 0; i < N; ++i)
        if (word == QStringView(words[i]))
            return E(i);
    return std::nullopt;
}

} // namespace

QString text(Item state) {
    return QString::fromUtf16(ITEM_WORDS[size_t(state)]);
}
QString text(Task state) {
    return QString::fromUtf16(TASK_WORDS[size_t(state)]);
}
QString text(Light light) {
    return QString::fromUtf16(LIGHT_WORDS[size_t(light)]);
}

std::optional<Item> item_from(QStringView word) {
    return find<Item>(ITEM_WORDS, word);
}
std::optional<Task> task_from(QStringView word) {
    return find<Task>(TASK_WORDS, word);
}
std::optional<Light> light_from(QStringView word) {
    return find<Light>(LIGHT_WORDS, word);
}

// An item still queued or running gives false.
bool is_final(Item state) {
    return state == Item::success || state == Item::failed || state == Item::unknown;
}

} // namespace tarn::states
