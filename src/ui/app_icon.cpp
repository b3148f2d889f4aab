#include "ui/app_icon.h"

#include <QString>

// The icons are compiled into tarn_ui, a static library: its resources are registered only when
// asked for, or the linker may drop them.
static void register_icon_resources() {
    Q_INIT_RESOURCE(icons);
}

namespace tarn {

QIcon app_icon() {
    static const QIcon icon = [] {
        register_icon_resources();
        QIcon out;
        for (const int size : {16, 24, 32, 48, 64, 128, 256})
            out.addFile(QStringLiteral(":/icons/tarn_%1.png").arg(size), QSize(size, size));
        return out;
    }();
    return icon;
}

} // namespace tarn
