/*
 * Two indexes walk both names in step, taking a run of digits whole where both sides have one and
 * a single case-folded character otherwise; the first difference decides.
 */
#include "core/natural_order.h"

namespace tarn::natural_order {

bool less(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            qsizetype si = i, sj = j;
            while (si + 1 < ei && a[si] == u'0')
                ++si;
            while (sj + 1 < ej && b[sj] == u'0')
                ++sj;
            // With leading zeros skipped, more digits means a larger number: 2 against 10 is 1
            // digit against 2, and long runs cannot overflow.
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            for (qsizetype k = 0; k < ei - si; ++k)
                if (a[si + k] != b[sj + k])
                    return a[si + k] < b[sj + k];
            if (ei - i != ej - j)
                return ei - i < ej - j; // "01" after "1"
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb;
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    // Only case can still differ here; "A" and "a" must not tie.
    return a < b;
}

} // namespace tarn::natural_order
