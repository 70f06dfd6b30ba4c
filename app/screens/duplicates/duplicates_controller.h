// The duplicate-account screens: the groups of copies the core finds, and one group's copies with
// what they share and, for every field on which they differ, which copy's value to keep.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bridge/records.h"
#include "services/clock.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"

namespace tessarn::app {

// One group: choosing and merging.
class GroupMergeController final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by DuplicatesController.groupController")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int copyCount READ copyCount CONSTANT)
    // [{id, name, age}] in group order.
    Q_PROPERTY(QVariantList copies READ copies NOTIFY changed)
    // [{label, value}]: the fields with one non-empty value, then the one code carrier.
    Q_PROPERTY(QVariantList common READ common NOTIFY changed)
    // [{field, label, isPassword, variants: [{copyId, title, subtitle, warning, age, selected}]}]
    Q_PROPERTY(QVariantList conflicts READ conflicts NOTIFY changed)
    // [{copyId, title, subtitle, age, selected}] when more than one copy carries a code.
    Q_PROPERTY(QVariantList otpChoices READ otpChoices NOTIFY changed)
    Q_PROPERTY(bool reveal READ reveal NOTIFY changed)
    Q_PROPERTY(bool merging READ merging NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString mergeButtonText READ mergeButtonText NOTIFY changed)
public:
    // The compared fields, in this order; also the keys of the choices.
    static const QStringList fields;

    GroupMergeController(DuplicateGroup group, std::shared_ptr<Clock> clock,
                         QObject* parent = nullptr);
    void setServices(AppServices* services) { m_services.set(services); }

    QString title() const;
    int copyCount() const { return static_cast<int>(m_group.entries.size()); }
    QVariantList copies() const;
    QVariantList common() const;
    QVariantList conflicts() const;
    QVariantList otpChoices() const;
    bool reveal() const { return m_reveal; }
    // Stays on once merged: the group's copies are gone.
    bool merging() const { return m_merging.busy() || m_merged; }
    bool ready() const;
    QString mergeButtonText() const;

    const QHash<QString, QString>& choices() const { return m_choices; }
    const std::optional<QString>& otpSource() const { return m_otpSource; }
    const DuplicateGroup& group() const { return m_group; }

    // The distinct values of a field with the first copy that has each, in first-seen order.
    QList<QPair<QString, DuplicateEntry>> variants(const QString& field) const;
    // "just now", "{m}m ago", "{h}h ago", "{d}d ago" (or the Spanish forms).
    static QString ageText(qint64 modifiedMs, const QDateTime& now);

    QFuture<void> lastMerge() const { return m_lastMerge; }

    Q_INVOKABLE void choose(const QString& field, const QString& copyId);
    Q_INVOKABLE void chooseOtp(const QString& copyId);
    Q_INVOKABLE void toggleReveal();
    Q_INVOKABLE void merge();

signals:
    void changed();
    // The group was merged and saved; the screen closes.
    void merged();

private:
    QCoro::Task<void> mergeTask();
    QList<DuplicateEntry> otpCarriers() const;
    QString shown(const QString& field, const QString& value) const;

    ServicesRef m_services;
    DuplicateGroup m_group;
    std::shared_ptr<Clock> m_clock;
    QHash<QString, QString> m_choices;
    std::optional<QString> m_otpSource;
    bool m_reveal = false;
    BusyState m_merging{this, [this] { emit changed(); }};
    bool m_merged = false;
    QFuture<void> m_lastMerge;
};

// The list of groups.
class DuplicatesController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    // [{title, subtitle, copies}]: the key's parts around " · " and "{n} copies  ▸".
    Q_PROPERTY(QVariantList groups READ groupRows NOTIFY changed)
    Q_PROPERTY(bool mergedAny READ mergedAny NOTIFY changed)
public:
    explicit DuplicatesController(QObject* parent = nullptr);
    DuplicatesController(std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    // The services to use instead of those of the QML engine that built this screen.
    void setServices(AppServices* services) { m_services.set(services); }

    bool scanning() const { return !m_groups.has_value(); }
    QVariantList groupRows() const;
    bool mergedAny() const { return m_mergedAny; }
    const std::optional<QList<DuplicateGroup>>& groups() const { return m_groups; }

    QFuture<void> lastScan() const { return m_lastScan; }

    Q_INVOKABLE void scan();
    // The controller of one group's screen (owned by the caller: QML takes it).
    Q_INVOKABLE tessarn::app::GroupMergeController* groupController(int index);

signals:
    void changed();
    // The scan failed (the toast says why): the screen closes with mergedAny.
    void closeRequested(bool mergedAny);

private:
    QCoro::Task<void> scanTask();

    ServicesRef m_services;
    std::shared_ptr<Clock> m_clock;
    std::optional<QList<DuplicateGroup>> m_groups;
    bool m_mergedAny = false;
    QFuture<void> m_lastScan;
};

}  // namespace tessarn::app
