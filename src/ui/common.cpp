#include "ui/common.h"

#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tarn::ui {

namespace {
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
    if (t.size() < 16)
        return QStringLiteral("—");
    return t.mid(5, 11);
}

FlashLabel::FlashLabel(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("flashInfo"));
    setWordWrap(true);
    hide();
}

void FlashLabel::flash(const QString& text) {
    const int mine = ++_seq;
    setText(text);
    show();
    QTimer::singleShot(g_hide_delay_ms, this, [this, mine] {
        if (_seq == mine)
            hide();
    });
}

int FlashLabel::hide_delay_ms() { return g_hide_delay_ms; }
void FlashLabel::set_hide_delay_ms(int ms) { g_hide_delay_ms = ms; }

} // namespace tarn::ui
