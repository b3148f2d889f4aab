#include "ui/app_icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QString>

// The icons are compiled into tarn_ui, a static library: its resources are registered only when
// asked for, or the linker may drop them.
static void register_icon_resources() {
    Q_INIT_RESOURCE(icons);
}

namespace tarn {

namespace {

constexpr int SIZES[] = {16, 24, 32, 48, 64, 128, 256};

// Decoding the seven images up front cost about 6 ms of every start, before the window, although
// offscreen nothing draws the icon and a window system asks for a few sizes after it is shown.
// The images are read the first time any of them is asked for.
class LazyIconEngine final : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        loaded().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return loaded().pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return loaded().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> out;
        for (const int size : SIZES)
            out << QSize(size, size);
        return out;
    }
    QIconEngine* clone() const override { return new LazyIconEngine(*this); }
    QString key() const override { return QStringLiteral("tarn.app_icon"); }

private:
    const QIcon& loaded() {
        if (_icon.isNull())
            for (const int size : SIZES)
                _icon.addFile(QStringLiteral(":/icons/tarn_%1.png").arg(size), QSize(size, size));
        return _icon;
    }
    QIcon _icon;
};

} // namespace

QIcon app_icon() {
    static const QIcon icon = [] {
        register_icon_resources();
        return QIcon(new LazyIconEngine);
    }();
    return icon;
}

} // namespace tarn
