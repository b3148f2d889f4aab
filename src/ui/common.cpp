/*
 * Builds the layouts, labels and buttons that pages share, and implements two one-line labels.
 * ElidedLabel does its own measuring and painting to keep a constant height; FlashLabel adds a
 * timed hide on top of it.
 */
#include "ui/common.h"

#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tarn::ui {

namespace {
// Shared by all flash lines and read when a message is shown, so a change does not affect timers
// already running.
int g_hide_delay_ms = 6000;
}

QVBoxLayout* make_page_layout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(12);
    return layout;
}

QLabel* make_label(const QString& text, const QString& object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    if (!object_name.isEmpty())
        label->setObjectName(object_name);
    return label;
}

QPushButton* make_button(const QString& text, const QString& object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    if (!object_name.isEmpty())
        button->setObjectName(object_name);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QString short_time(const QString& text) {
    const QString t = text.trimmed();
    // Skipping "yyyy-" (5) and taking 11 characters ends at 16, so a shorter text cannot fill the
    // result.
    if (t.size() < 16)
        return QStringLiteral("—");
    return t.mid(5, 11);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    // Ignored lets the layout make the label narrower than its text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// QLabel::setText() is not virtual: a call through a QLabel pointer would leave the tooltip
// unchanged.
void ElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    setToolTip(text);
}

QSize ElidedLabel::sizeHint() const {
    // As high as one line of mixed Chinese and Latin text (fallback fonts included) plus the
    // frame the style gives it, whatever is shown now: empty or not, it takes the same room.
    const QFontMetrics fm = fontMetrics();
    const int line = qMax(
        fm.height(),
        fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::TextSingleLine, QStringLiteral("国Ag⚠")).height());
    // The style's frame and padding are whatever the contents rectangle leaves of the height.
    const int frame = height() - contentsRect().height();
    return {QLabel::sizeHint().width(), line + frame + 2 * margin()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    painter.setPen(palette().color(foregroundRole()));
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(area, int(alignment()) | Qt::TextSingleLine, shown);
}

FlashLabel::FlashLabel(QWidget* parent) : ElidedLabel(parent) {
    setObjectName(QStringLiteral("flashInfo"));
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide();
}

void FlashLabel::flash(const QString& text) {
    // Each timer remembers its message's number. With messages at 0 and 4 seconds and the default
    // delay, the first timer finds 2 instead of 1 at 6 seconds and does nothing; the second hides
    // the line at 10.
    const int mine = ++_seq;
    setText(text);
    show();
    QTimer::singleShot(g_hide_delay_ms, this, [this, mine] {
        if (_seq == mine)
            hide();
    });
}

int FlashLabel::hide_delay_ms() {
    return g_hide_delay_ms;
}
void FlashLabel::set_hide_delay_ms(int ms) {
    g_hide_delay_ms = ms;
}

} // namespace tarn::ui
