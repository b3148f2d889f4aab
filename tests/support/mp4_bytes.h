#pragma once

// Bytes of MP4 boxes, for tests that build video files by hand.

#include <QByteArray>
#include <QtEndian>

namespace tarn::test {

inline QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray be64(quint64 v) {
    QByteArray b(8, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray box(const char* type, const QByteArray& payload = {}) {
    return be32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

} // namespace tarn::test
