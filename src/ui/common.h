#pragma once

// Small pieces every page shares: the page layout, labels with style hooks, the flash line
// and the short form of a time stamp.

#include <QLabel>
#include <QString>

class QVBoxLayout;
class QPushButton;

namespace tarn::ui {

// Vertical layout with the pages' margins (32, 28, 32, 28) and spacing 12.
QVBoxLayout* make_page_layout(QWidget* page);
QLabel* make_label(const QString& text, const QString& object_name, QWidget* parent = nullptr);
QPushButton* make_button(const QString& text, const QString& object_name = {}, QWidget* parent = nullptr);

// Characters 6 to 16 of a trimmed "yyyy-MM-dd HH:mm:ss" text (MM-DD HH:MM), or "—".
QString short_time(const QString& text);

// One line of text that never asks for more room than it gets: what does not fit is elided
// on screen (text() and the tooltip keep it whole), and its height is one line's also while
// empty, so that a message appearing in it never moves what is laid out below.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A page's transient message line ("flashInfo"): a new message replaces the shown one and the
// line hides itself a fixed time after the latest message. Its place in the layout stays
// reserved while it is hidden: rows below a message must never move under the mouse.
class FlashLabel final : public ElidedLabel {
    Q_OBJECT
public:
    explicit FlashLabel(QWidget* parent = nullptr);
    void flash(const QString& text);
    int sequence() const { return _seq; }

    // 6000 ms; tests shorten it.
    static int hide_delay_ms();
    static void set_hide_delay_ms(int ms);

private:
    int _seq = 0;
};

} // namespace tarn::ui
