#pragma once

#include <QMap>
#include <QWidget>

class QLabel;

namespace tarn {

// 工作台: product name and version, three counters and the feature plan.
class HomePage final : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(QWidget* parent = nullptr);

    // Reads the counts of accounts, contents and publish tasks and shows them.
    Q_INVOKABLE void refresh();

    // Value label of the counter `accounts`, `contents` or `tasks`.
    QLabel* value_label(const QString& key) const { return _values.value(key); }

private:
    QMap<QString, QLabel*> _values;
};

} // namespace tarn
