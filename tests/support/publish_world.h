#pragma once

// A base folder ready to publish through the engine simulator: tiny gaps, a long due poll (the
// tests queue by hand), one video content, and typed settings over the folder's config.json.

#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace tarn::test {

struct PublishWorld {
    PublishWorld() {
        base.write_config(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
            "publish_due_poll_sec": 30, "publish_process_timeout_sec": 10})");
        engine_root = base.install_dev_engine();
        const QString video = base.file(QStringLiteral("src/clip.mp4"));
        QDir().mkpath(QFileInfo(video).absolutePath());
        QFile f(video);
        if (f.open(QIODevice::WriteOnly))
            f.write("not really a movie");
        f.close();
        media = QString::fromUtf8(QJsonDocument(QJsonArray{video}).toJson(QJsonDocument::Compact));
        content = new_content();
        config = std::make_unique<AppConfig>();
        settings = std::make_unique<Settings>(config.get());
    }

    qint64 new_content() const {
        return Database::instance()
            .execute(
                QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 'v', ?)"),
                {media})
            .lastrowid;
    }

    // A douyin account whose nickname is its name.
    static qint64 account(const QString& name, const QString& status = QStringLiteral("green"),
                          const QString& last_check = QString()) {
        return Database::instance()
            .execute(QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, status, "
                                    "last_check_time) VALUES ('douyin', ?, ?, ?, ?)"),
                     {name, name, status, last_check})
            .lastrowid;
    }

    // Scenarios by "platform/account/action" (see the simulator's README).
    void scenarios(const QJsonObject& map) const {
        QFile f(QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(map).toJson());
    }

    static QString item_status(qint64 item) {
        return Database::instance()
            .scalar(QStringLiteral("SELECT status FROM publish_task_items WHERE id = ?"), {item})
            .toString();
    }

    TempBase base;
    QString engine_root;
    QString media;
    qint64 content = 0;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Settings> settings;
};

} // namespace tarn::test
