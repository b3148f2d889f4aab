#pragma once

// The one table of what the engine says: its markers, its wordings of an expired login, its
// refusals and its skipped steps, and the verdict a run's facts come to. Every parser and the
// streamed reader decide through it; nothing else compares the engine's texts.

#include "engine/engine_result.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

namespace tarn::engine_texts {

enum class RunKind { login, check, publish };
enum class Stream { out, err };

// What a line can say; a line may say several things at once.
enum Fact : unsigned {
    login_marker = 1u << 0,   // "login flow completed"
    valid_marker = 1u << 1,   // "valid" that is not the tail of "invalid"
    invalid_marker = 1u << 2, // "invalid"
    upload_marker = 1u << 3,  // "upload submitted"
    expired = 1u << 4,        // one of the engine's wordings of a missing or expired login
    platform_rule = 1u << 5,  // a refusal by a rule of the platform
    usage = 1u << 6,          // the argument parser's usage text
    skipped = 1u << 7,        // an optional step was skipped
    sms_wait = 1u << 8,       // the engine waits for an SMS code
    sms_done = 1u << 9,       // it got one and goes on
};

struct LineFacts {
    unsigned facts = 0;
    QString step; // what was skipped, when `skipped`
};

// One line of cleaned output (no line breaks, colour codes removed). The markers count on the
// standard output only.
LineFacts classify_line(QStringView line, Stream stream);

// A text whose presence makes a line worth classifying. A line that holds none of a stream's
// needles says nothing, so a reader may look only at the lines around them.
struct Needle {
    QString text;
    Qt::CaseSensitivity cs = Qt::CaseSensitive;
};
const std::vector<Needle>& needles(RunKind kind, Stream stream);

// What the lines of one run said, in order.
struct Facts {
    unsigned out = 0; // every fact of the standard output's lines
    unsigned err = 0;
    QStringList skipped; // each step once, in the order first seen
    bool sms_waiting = false;
    void add(const LineFacts& line, Stream stream);
};
// The facts of a run from those its two streams were read into.
Facts combine(const Facts& out_stream, const Facts& err_stream);

// The verdict of a finished run from its exit code, its facts and the last meaningful line of
// each stream.
publish_adapter::EngineResult decide(RunKind kind, int exit_code, const Facts& facts, const QString& out_last,
                                     const QString& err_last);

// "已发布；未设置：封面、合集"
QString partial_note(const QStringList& skipped);

// The reason a publish failure gets from the engine's error line.
QString humanize_publish_error(const QString& detail);

} // namespace tarn::engine_texts
