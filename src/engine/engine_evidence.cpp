#include "engine/engine_evidence.h"

#include "core/errors.h"
#include "engine/engine_events.h"
#include "engine/engine_output.h"
#include "engine/publish_adapter.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

namespace tarn::engine_output {

namespace {

constexpr qint64 CHUNK = 4 << 20;

// run.log's text in the platform's convention, written in pieces. An engine on Windows ends its
// lines with CR LF already; such a line end stays one instead of becoming CR CR LF, also when a
// piece ends between the two.
class PlatformText final {
public:
    QByteArray operator()(const QString& text) { return (*this)(text.toUtf8()); }
    // Valid UTF-8: line feeds are single bytes that no other character contains.
    QByteArray operator()(QByteArray bytes) {
#ifdef Q_OS_WIN
        if (bytes.isEmpty())
            return bytes;
        QByteArray out;
        out.reserve(bytes.size() + bytes.size() / 16 + 2);
        qsizetype from = 0;
        for (qsizetype at = bytes.indexOf('\n'); at >= 0; at = bytes.indexOf('\n', at + 1)) {
            const bool after_cr = at > 0 ? bytes[at - 1] == '\r' : _after_cr;
            out.append(bytes.constData() + from, at - from);
            if (!after_cr)
                out.append('\r');
            from = at;
        }
        out.append(bytes.constData() + from, bytes.size() - from);
        _after_cr = bytes.endsWith('\r');
        return out;
#else
        return bytes;
#endif
    }

private:
    [[maybe_unused]] bool _after_cr = false;
};

// Valid UTF-8 goes out as it came (decoding it and encoding it again would give the same bytes);
// a chunk with an undecodable byte is decoded, so that each such byte becomes U+FFFD as in a
// decode of the whole text.
void copy_source(QIODevice* source, const QString& name, QSaveFile& out, PlatformText& text,
                 bool valid_utf8 = false, bool masked = false) {
#ifdef Q_OS_LINUX
    // Only bytes already masked may skip the mask below.
    valid_utf8 = valid_utf8 && masked;
    // Valid UTF-8 goes into run.log unchanged: the kernel copies it without passing it through us
    // (a gigabyte in a fraction of the time). Where it cannot, the loop below takes over.
    auto* file = qobject_cast<QFile*>(source);
    if (valid_utf8 && file && file->handle() >= 0 && out.flush() && out.handle() >= 0) {
        const qint64 size = file->size();
        loff_t at = 0;
        while (at < size) {
            const ssize_t n =
                ::copy_file_range(file->handle(), &at, out.handle(), nullptr, size_t(size - at), 0);
            if (n <= 0)
                break;
        }
        if (at > 0 && !out.seek(out.pos() + at))
            throw FsError(QStringLiteral("%1：%2").arg(name, out.errorString()));
        if (at == size)
            return;
        if (!file->seek(at))
            throw FsError(QStringLiteral("%1：%2").arg(name, file->errorString()));
    }
#else
    Q_UNUSED(valid_utf8);
    Q_UNUSED(masked);
#endif
    Utf8Stream utf8;
    // An SMS code the engine echoed never reaches run.log (masking masked bytes changes nothing).
    engine_events::CodeMask mask;
    const auto put = [&](const QByteArray& chunk) {
        const QByteArray whole = utf8.take_whole(chunk);
        out.write(QByteArrayView(whole).isValidUtf8() ? text(whole) : text(QString::fromUtf8(whole)));
    };
    if (source) {
        while (!source->atEnd()) {
            const QByteArray chunk = source->read(CHUNK);
            if (chunk.isEmpty())
                throw FsError(QStringLiteral("%1：%2").arg(name, source->errorString()));
            put(mask.feed(chunk));
        }
    }
    put(mask.finish());
    out.write(text(utf8.finish()));
}

} // namespace

namespace {

QString write_log(const QString& folder, int exit_code, QIODevice* stdout_source, QIODevice* stderr_source,
                  const QString& note, bool stdout_valid, bool stderr_valid, bool masked) {
    if (!QDir().mkpath(folder))
        throw FsError(QStringLiteral("无法创建证据目录：%1").arg(QDir::toNativeSeparators(folder)));
    const QString log_path = QDir(folder).filePath(QStringLiteral("run.log"));
    QSaveFile out(log_path);
    if (!out.open(QIODevice::WriteOnly))
        throw FsError(QStringLiteral("无法写入证据日志：%1：%2")
                          .arg(QDir::toNativeSeparators(log_path), out.errorString()));
    PlatformText text;
    out.write(text(QStringLiteral("returncode: %1\n\n[stdout]\n").arg(exit_code)));
    copy_source(stdout_source, QStringLiteral("stdout"), out, text, stdout_valid, masked);
    out.write(text(QStringLiteral("\n\n[stderr]\n")));
    copy_source(stderr_source, QStringLiteral("stderr"), out, text, stderr_valid, masked);
    out.write(text(QStringLiteral("\n")));
    if (!note.isEmpty())
        out.write(text(QStringLiteral("\n[说明]\n%1\n").arg(note)));
    // flush() first: commit() misses a write error met while flushing and would keep a short run.log.
    if (!out.flush() || !out.commit()) {
        const QString error = out.errorString();
        out.cancelWriting();
        throw FsError(
            QStringLiteral("无法写入证据日志：%1：%2").arg(QDir::toNativeSeparators(log_path), error));
    }
    return QDir::toNativeSeparators(log_path);
}

} // namespace

QString write_run_log(const QString& folder, int exit_code, QIODevice* stdout_source,
                      QIODevice* stderr_source, const QString& note) {
    return write_log(folder, exit_code, stdout_source, stderr_source, note, false, false, false);
}

QString write_evidence(const EvidenceJob& job) {
    const auto remove_parts = [&job] {
        for (const QString& part : {job.stdout_part, job.stderr_part})
            if (!part.isEmpty())
                QFile::remove(part);
    };
    if (job.capture_failed) {
        remove_parts();
        throw FsError(
            QStringLiteral("引擎输出未能完整写入证据目录：%1").arg(QDir::toNativeSeparators(job.folder)));
    }
    QFile out_part(job.stdout_part);
    QFile err_part(job.stderr_part);
    for (QFile* part : {&out_part, &err_part})
        if (!part->fileName().isEmpty() && !part->open(QIODevice::ReadOnly)) {
            remove_parts();
            throw FsError(QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(part->fileName()),
                                                       part->errorString()));
        }
    QString path;
    try {
        path = write_log(job.folder, job.exit_code, out_part.isOpen() ? &out_part : nullptr,
                         err_part.isOpen() ? &err_part : nullptr, job.note, job.stdout_valid_utf8,
                         job.stderr_valid_utf8, job.parts_masked);
    } catch (...) {
        out_part.close();
        err_part.close();
        remove_parts();
        throw;
    }
    out_part.close();
    err_part.close();
    remove_parts();
    publish_adapter::copy_engine_debug_files(job.folder, job.debug_files);
    return path;
}

} // namespace tarn::engine_output
