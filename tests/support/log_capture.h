#pragma once

// Records every message logged while it lives, and passes each on to the handler that was
// installed before it (Qt Test's, so that ignoreMessage and the test log keep working).

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace tarn::test {

class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture() {
        _active = this;
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(_previous);
        _active = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QList<Entry>& entries() const { return _entries; }
    void clear() { _entries.clear(); }

    // Texts of the messages of this type (all types when none is given).
    QStringList texts(std::optional<QtMsgType> type = std::nullopt) const {
        QStringList out;
        for (const Entry& e : _entries)
            if (!type || e.type == *type)
                out << e.text;
        return out;
    }
    int count(QtMsgType type, const QString& text) const { return int(texts(type).count(text)); }
    bool any(QtMsgType type) const { return !texts(type).isEmpty(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (LogCapture* self = _active) {
            self->_entries.append(
                {type, QString::fromLatin1(context.category ? context.category : ""), text});
            if (self->_previous)
                self->_previous(type, context, text);
        }
    }

    static inline LogCapture* _active = nullptr;
    QtMessageHandler _previous = nullptr;
    QList<Entry> _entries;
};

} // namespace tarn::test
