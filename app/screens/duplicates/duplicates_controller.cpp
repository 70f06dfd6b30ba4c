/*
 * Drives the duplicate-entry screens. DuplicatesController lists the groups the core reports and
 * hands out one GroupMergeController per group. That controller lets the user choose, field by
 * field, which copy's value survives, then asks the engine to merge. Choices are stored as copy
 * ids, not as values, and fields where all copies agree are chosen in advance. A merge starts only
 * once every field has a choice and, when several copies carry a 2FA code, one of them is chosen.
 * After a merge the list controller drops its groups and scans again.
 */
#include "duplicates_controller.h"

#include <QPointer>
#include <QQmlEngine>
#include <QVariantMap>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "platform/autofill_provider.h"
#include "services/async.h"
#include "services/service_error.h"
#include "services/sync/vault_persistence.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

namespace {

const QString kSeparator = QStringLiteral(" · ");
const QString kMask = QStringLiteral("••••••••");

// Any field name other than the four tested falls through to the notes.
QString valueOf(const DuplicateEntry& e, const QString& field) {
    if (field == QLatin1String("title")) return e.title;
    if (field == QLatin1String("username")) return e.username;
    if (field == QLatin1String("password")) return e.password;
    if (field == QLatin1String("url")) return e.url;
    return e.notes;
}

QString fieldLabel(const QString& field) {
    if (field == QLatin1String("title"))
        return pick(QStringLiteral("Title"), QStringLiteral("Título"));
    if (field == QLatin1String("username")) return texts::username();
    if (field == QLatin1String("password")) return texts::password();
    if (field == QLatin1String("url")) return QStringLiteral("URL");
    return pick(QStringLiteral("Notes"), QStringLiteral("Notas"));
}

// A copy's name: its title, or its user name when the title is empty.
QString nameOf(const DuplicateEntry& e) { return e.title.isEmpty() ? e.username : e.title; }

QString quoted(const QString& text) { return QStringLiteral("“") + text + QStringLiteral("”"); }

QString fromCopy(const DuplicateEntry& e) {
    return pick(QStringLiteral("from "), QStringLiteral("de ")) + quoted(nameOf(e));
}

// The key's label (before the first " · ") and user part (after it, when there is one).
QPair<QString, QString> splitKey(const QString& key) {
    // Splits at the first separator only: "Mail · user1" gives {"Mail", "user1"}, and a key
    // without the separator gives the whole key and an empty user part.
    const qsizetype at = key.indexOf(kSeparator);
    if (at < 0) return {key, QString()};
    return {key.left(at), key.mid(at + kSeparator.size())};
}

// "Copy 2 · ": which copy a choice comes from.
QString copyNumber(qsizetype index) {
    // Indexes are zero-based, so index 0 reads "Copy 1 · ".
    return pick(QStringLiteral("Copy %1 · "), QStringLiteral("Copia %1 · ")).arg(index + 1);
}

}  // namespace

// ---- One group ----

const QStringList GroupMergeController::fields = {
    QStringLiteral("title"), QStringLiteral("username"), QStringLiteral("password"),
    QStringLiteral("url"), QStringLiteral("notes")};

GroupMergeController::GroupMergeController(DuplicateGroup group, std::shared_ptr<Clock> clock,
                                           QObject* parent)
    : QObject(parent), m_services(this), m_group(std::move(group)), m_clock(std::move(clock)) {
    // A null clock falls back to the system clock, so later calls can always dereference m_clock.
    if (!m_clock) m_clock = Clock::system();
    // An empty group gets no preset choices, so ready() stays false.
    if (m_group.entries.isEmpty()) return;
    for (const QString& field : fields) {
        // A field on which all copies agree is preset with the first copy's id, since any copy
        // would give the same value.
        if (variants(field).size() == 1) m_choices.insert(field, m_group.entries.first().id);
    }
    const auto carriers = otpCarriers();
    // A single 2FA carrier is chosen at once. With no carrier, m_otpSource stays empty, and
    // ready() does not require it.
    if (carriers.size() == 1) m_otpSource = carriers.first().id;
}

QString GroupMergeController::title() const { return splitKey(m_group.key).first; }

QList<QPair<QString, DuplicateEntry>> GroupMergeController::variants(const QString& field) const {
    QList<QPair<QString, DuplicateEntry>> found;
    // Keeps one pair per distinct value, with the first copy that has it, in entry order. Copies
    // with equal text, empty text included, collapse into one variant.
    for (const DuplicateEntry& e : m_group.entries) {
        const QString value = valueOf(e, field);
        bool seen = false;
        for (const auto& v : found) seen = seen || v.first == value;
        if (!seen) found.append({value, e});
    }
    return found;
}

QList<DuplicateEntry> GroupMergeController::otpCarriers() const {
    QList<DuplicateEntry> carriers;
    for (const DuplicateEntry& e : m_group.entries) {
        if (e.hasOtp) carriers << e;
    }
    return carriers;
}

QString GroupMergeController::ageText(qint64 modifiedMs, const QDateTime& now) {
    // Integer division truncates. 90 minutes ago gives minutes 90 and hours 1, so hoursAgo(1). 50
    // hours ago gives days 2. A time in the future makes elapsed negative, which falls under
    // justNow.
    const qint64 elapsed = now.toMSecsSinceEpoch() - modifiedMs;
    const qint64 minutes = elapsed / 60'000;
    const qint64 hours = elapsed / 3'600'000;
    const qint64 days = elapsed / 86'400'000;
    if (minutes < 2) return texts::justNow();
    if (minutes < 60) return texts::minutesAgo(minutes);
    if (hours < 48) return texts::hoursAgo(hours);
    return texts::daysAgo(days);
}

QString GroupMergeController::shown(const QString& field, const QString& value) const {
    if (value.isEmpty()) return pick(QStringLiteral("(empty)"), QStringLiteral("(vacío)"));
    // Only the password is masked, and only until toggleReveal; an empty password shows the empty
    // marker instead of the mask.
    if (field == QLatin1String("password") && !m_reveal) return kMask;
    return value;
}

QVariantList GroupMergeController::copies() const {
    const QDateTime now = m_clock->now();
    QVariantList rows;
    for (const DuplicateEntry& e : m_group.entries) {
        rows << QVariantMap{{QStringLiteral("id"), e.id},
                            {QStringLiteral("name"), nameOf(e)},
                            {QStringLiteral("age"), ageText(e.modified, now)}};
    }
    return rows;
}

QVariantList GroupMergeController::common() const {
    QVariantList rows;
    for (const QString& field : fields) {
        const auto found = variants(field);
        // Lists only fields where every copy holds the same non-empty value; fields that are empty
        // in every copy are left out.
        if (found.size() != 1 || found.first().first.isEmpty()) continue;
        rows << QVariantMap{{QStringLiteral("label"), fieldLabel(field)},
                            {QStringLiteral("value"), shown(field, found.first().first)}};
    }
    // Only the copy holding the code is named; the code itself is not shown.
    const auto carriers = otpCarriers();
    if (carriers.size() == 1) {
        rows << QVariantMap{{QStringLiteral("label"), QStringLiteral("2FA")},
                            {QStringLiteral("value"), fromCopy(carriers.first())}};
    }
    return rows;
}

QVariantList GroupMergeController::conflicts() const {
    const QDateTime now = m_clock->now();
    bool someoneHasPassword = false;
    // Computed once over all copies, so that an empty password option can warn that choosing it
    // drops a password other copies have.
    for (const DuplicateEntry& e : m_group.entries) someoneHasPassword |= !e.password.isEmpty();
    QVariantList rows;
    for (const QString& field : fields) {
        const auto found = variants(field);
        // Only fields with two or more distinct values become conflicts. The constructor presets
        // none of these, so no option is selected until choose is called.
        if (found.size() < 2) continue;
        const bool isPassword = field == QLatin1String("password");
        QVariantList options;
        for (qsizetype i = 0; i < found.size(); ++i) {
            const auto& [value, copy] = found[i];
            const QString copyText = copyNumber(i);
            // With the passwords "" and "abc", the empty option carries the warning in place of
            // the copy's name; without any non-empty password, no option warns.
            const bool warning = isPassword && value.isEmpty() && someoneHasPassword;
            const QString subtitle =
                warning ? copyText + pick(QStringLiteral("⚠ other copies have a password"),
                                          QStringLiteral("⚠ otras copias tienen contraseña"))
                        : copyText + quoted(nameOf(copy));
            options << QVariantMap{{QStringLiteral("copyId"), copy.id},
                                   {QStringLiteral("title"), shown(field, value)},
                                   {QStringLiteral("subtitle"), subtitle},
                                   {QStringLiteral("warning"), warning},
                                   {QStringLiteral("age"), ageText(copy.modified, now)},
                                   {QStringLiteral("selected"), m_choices.value(field) == copy.id}};
        }
        rows << QVariantMap{{QStringLiteral("field"), field},
                            {QStringLiteral("label"), fieldLabel(field)},
                            {QStringLiteral("isPassword"), isPassword},
                            {QStringLiteral("variants"), options}};
    }
    return rows;
}

QVariantList GroupMergeController::otpChoices() const {
    const auto carriers = otpCarriers();
    // With fewer than two carriers there is nothing to choose; a single carrier is listed in
    // common() instead.
    if (carriers.size() < 2) return {};
    const QDateTime now = m_clock->now();
    QVariantList rows;
    for (qsizetype i = 0; i < carriers.size(); ++i) {
        const DuplicateEntry& e = carriers[i];
        // Copies of one account mostly share their title: the number tells the codes apart.
        const QString copyText = copyNumber(i);
        rows << QVariantMap{{QStringLiteral("copyId"), e.id},
                            {QStringLiteral("title"),
                             pick(QStringLiteral("2FA code"), QStringLiteral("Código 2FA"))},
                            {QStringLiteral("subtitle"), copyText + fromCopy(e)},
                            {QStringLiteral("age"), ageText(e.modified, now)},
                            {QStringLiteral("selected"), m_otpSource == e.id}};
    }
    return rows;
}

bool GroupMergeController::ready() const {
    for (const QString& field : fields) {
        if (!m_choices.contains(field)) return false;
    }
    // Zero or one carrier needs no choice here, since one is preset; two or more need m_otpSource
    // set.
    return otpCarriers().size() <= 1 || m_otpSource.has_value();
}

QString GroupMergeController::mergeButtonText() const {
    if (merging()) return pick(QStringLiteral("Merging…"), QStringLiteral("Fusionando…"));
    if (ready())
        return pick(QStringLiteral("Merge %1 copies"), QStringLiteral("Fusionar %1 copias"))
            .arg(copyCount());
    return pick(QStringLiteral("Pick a value for every conflicting field"),
                QStringLiteral("Elige un valor para cada campo en conflicto"));
}

void GroupMergeController::choose(const QString& field, const QString& copyId) {
    // Ignored during a merge and for field names outside the five known ones.
    if (merging() || !fields.contains(field)) return;
    m_choices.insert(field, copyId);
    emit changed();
}

void GroupMergeController::chooseOtp(const QString& copyId) {
    if (merging()) return;
    m_otpSource = copyId;
    emit changed();
}

void GroupMergeController::toggleReveal() {
    m_reveal = !m_reveal;
    emit changed();
}

void GroupMergeController::merge() {
    // Refuses while a merge runs or while any choice is missing. A failure of the task is shown as
    // a toast.
    if (merging() || !ready()) return;
    m_lastMerge = toFuture(runAction(this, mergeTask(), [this](const std::exception_ptr& error) {
        UiHooks().on(m_services.toasts()).showFailure(error);
    }));
}

QCoro::Task<void> GroupMergeController::mergeTask() {
    const ActionGuard guard(this);
    const Flight flight = m_merging.begin();
    // When begin yields no flight, the task ends without merging.
    if (!flight) co_return;
    QStringList ids;
    // Every copy's id is sent, not only the ids chosen for some field.
    for (const DuplicateEntry& e : m_group.entries) ids << e.id;
    MergeSelection selection;
    // Each selection field names the copy that supplies that value, not the value itself. otp
    // stays empty when no copy carries a code.
    selection.title = m_choices.value(QStringLiteral("title"));
    selection.username = m_choices.value(QStringLiteral("username"));
    selection.password = m_choices.value(QStringLiteral("password"));
    selection.url = m_choices.value(QStringLiteral("url"));
    selection.notes = m_choices.value(QStringLiteral("notes"));
    selection.otp = m_otpSource;
    const auto merging = m_services->engine().mergeDuplicates(ids, selection, this);
    // m_merged is set and merged emitted only after the awaited merge completes; a failure ends
    // the task here.
    co_await guard(merging);
    m_merged = true;
    emit merged();
}

// ---- The list of groups ----

DuplicatesController::DuplicatesController(QObject* parent)
    : DuplicatesController(Clock::system(), parent) {}

DuplicatesController::DuplicatesController(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_services(this), m_clock(std::move(clock)) {}

QVariantList DuplicatesController::groupRows() const {
    QVariantList rows;
    // Before the first scan finishes, or while a scan after a merge is pending, there are no rows.
    if (!m_groups) return rows;
    for (const DuplicateGroup& g : *m_groups) {
        const auto [label, user] = splitKey(g.key);
        // A group of three copies under "Mail · user1" shows the title "Mail", the subtitle
        // "user1" and "3 copies  ▸".
        const QString copies =
            pick(QStringLiteral("%1 copies"), QStringLiteral("%1 copias")).arg(g.entries.size());
        rows << QVariantMap{{QStringLiteral("title"), label},
                            {QStringLiteral("subtitle"), user},
                            {QStringLiteral("copies"), copies + QStringLiteral("  ▸")}};
    }
    return rows;
}

void DuplicatesController::scan() {
    m_lastScan = toFuture(runAction(this, scanTask(), [this](const std::exception_ptr& error) {
        // A failed scan asks the screen to close, saying whether any merge already happened,
        // before the failure is shown.
        emit closeRequested(m_mergedAny);
        UiHooks().on(m_services.toasts()).showFailure(error);
    }));
}

QCoro::Task<void> DuplicatesController::scanTask() {
    const ActionGuard guard(this);
    const auto listing = bridge::listDuplicateGroups();
    const QList<DuplicateGroup> groups = co_await guard(listing);
    // Replacing the list changes what an index means; groupController always reads the current
    // list.
    m_groups = groups;
    emit changed();
}

GroupMergeController* DuplicatesController::groupController(int index) {
    // An out-of-range index, or a call before any list has loaded, yields null.
    if (!m_groups || index < 0 || index >= m_groups->size()) return nullptr;
    auto* group = new GroupMergeController(m_groups->at(index), m_clock);
    group->setServices(m_services.find());
    // The object has no parent, so its services are set explicitly. The QML engine owns it, and
    // QML's garbage collector frees it.
    QQmlEngine::setObjectOwnership(group, QQmlEngine::JavaScriptOwnership);
    QPointer<DuplicatesController> self(this);
    // The QPointer keeps the lambda from touching a destroyed list controller. After a merge the
    // stale groups are dropped, listeners are notified, and a fresh scan starts.
    connect(group, &GroupMergeController::merged, this, [self] {
        if (!self) return;
        self->m_mergedAny = true;
        self->m_groups.reset();
        emit self->changed();
        self->scan();
    });
    return group;
}

}  // namespace tessarn::app
