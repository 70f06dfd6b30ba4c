/*
 * Drives the detail screen of one entry: it loads the entry by id from the bridge and exposes its
 * title, masked or revealed password, custom fields and times, and while the entry has a one-time
 * code it reads it again every second. Asynchronous work runs through runAction with an
 * ActionGuard, so a coroutine does not go on using the controller once the screen is gone;
 * failures become toasts or the error text. A generation counter ties each code timer tick and
 * read to the startOtp call that began it, and stopOtp raises it so stale ticks and reads are
 * dropped. A lock from navigation wipes the entry, the code and the reveal state, and passkey
 * removal and deletion each run one at a time through a Flight.
 */
#include "detail_controller.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QVariantMap>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "services/logging.h"
#include "services/secure_clipboard.h"
#include "services/service_error.h"
#include "ui_core/app_services.h"
#include "ui_core/navigation.h"
#include "ui_core/pill_toast.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

namespace {

// The interval between two reads of the one-time code.
constexpr std::chrono::milliseconds kOtpTick{1000};

// Destroys a timer handle from the event loop, never inside its own callback.
void retireLater(QObject* owner, std::unique_ptr<TimerHandle> handle) {
    if (!handle) return;
    // The lambda holds the handle through a shared_ptr because a queued functor must be copyable;
    // the handle is destroyed with the lambda after the event loop runs it, never inside the timer
    // callback that called scheduleOtpTick or stopOtp.
    QMetaObject::invokeMethod(
        owner, [keep = std::shared_ptr<TimerHandle>(std::move(handle))] {}, Qt::QueuedConnection);
}

}  // namespace

DetailController::DetailController(QObject* parent)
    : QObject(parent),
      m_services(this,
                 [this](AppServices& services) {
                     // Nothing of the entry stays in memory once the vault is locked, even while
                     // the screen is still being taken down.
                     connect(&services.navigation(), &Navigation::locked, this,
                             &DetailController::forgetOnLock);
                 }),
      m_clock(Clock::system()),
      m_otpSource(&bridge::otpCode) {}

void DetailController::toast(const QString& text) const {
    // Without a toast service the text is dropped.
    if (PillToast* toasts = m_services.toasts()) toasts->show(text);
}

void DetailController::failureToast(const QString& prefix, const std::exception_ptr& error) const {
    UiHooks().on(m_services.toasts()).showFailure(error, prefix);
}

void DetailController::forgetOnLock() {
    // Stopping first raises the generation, so a pending tick or read cannot bring a code back
    // after the reset below.
    stopOtp();
    m_entry.reset();
    m_otp.reset();
    m_reveal = false;
    emit entryChanged();
    emit passwordChanged();
    emit otpChanged();
}

DetailController::~DetailController() = default;

void DetailController::setEntryId(const QString& id) {
    // Setting the same id again emits nothing.
    if (id == m_entryId) return;
    m_entryId = id;
    emit entryIdChanged();
}

SecureClipboard& DetailController::clipboard() const {
    // An injected clipboard takes precedence over the one from the services.
    return m_clipboard ? *m_clipboard : m_services->clipboard();
}

QString DetailController::title() const {
    if (!m_entry || m_entry->title.isEmpty()) return texts::untitled();
    return m_entry->title;
}

QString DetailController::usernameText() const {
    const QString name = username();
    return name.isEmpty() ? QStringLiteral("—") : name;
}

QString DetailController::passwordText() const {
    const QString password = m_entry ? m_entry->password : QString();
    return m_reveal ? password : maskPassword(password);
}

QVariantList DetailController::customFields() const {
    QVariantList list;
    if (!m_entry) return list;
    // The one-time code and passkey fields are left out; "value" keeps the raw text for copying
    // while "text" shows "—" for an empty one.
    for (const EntryField& field : shownFields(m_entry->fields)) {
        list << QVariantMap{{"key", field.key},
                            {"value", field.value},
                            {"text", field.value.isEmpty() ? QStringLiteral("—") : field.value},
                            {"isProtected", field.isProtected}};
    }
    return list;
}

QString DetailController::timeLine() const {
    if (!m_entry) return {};
    const QTimeZone local = QTimeZone::systemTimeZone();
    return pick("Created ", "Creada ") + formatTime(m_entry->created, local) +
           pick("   ·   Modified ", "   ·   Modificada ") + formatTime(m_entry->modified, local);
}

QString DetailController::formatOtp(const QString& code) {
    // The first half takes the extra digit: "123456" becomes "123 456", and "1234567" has head 4,
    // giving "1234 567".
    const qsizetype head = (code.size() + 1) / 2;
    return code.left(head) + QLatin1Char(' ') + code.mid(head);
}

QString DetailController::maskPassword(const QString& password) {
    // The bullet count is the length clamped to 8..14: "abc" and an empty password give 8 bullets,
    // a 20-character one gives 14.
    const qsizetype n = std::max<qsizetype>(8, std::min<qsizetype>(14, password.size()));
    return QString(n, QChar(0x2022));
}

QString DetailController::formatTime(const QString& rfc3339, const QTimeZone& zone) {
    // A stamp that does not parse is shown as it came; a valid one becomes "year-MM-DD HH:MM" in
    // the given zone, with zero-padded parts.
    QDateTime time = QDateTime::fromString(rfc3339, Qt::ISODateWithMs);
    if (!time.isValid()) return rfc3339;
    time = time.toTimeZone(zone);
    const QDate d = time.date();
    const QTime t = time.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(QString::number(d.year()), two(d.month()), two(d.day()), two(t.hour()),
             two(t.minute()));
}

QList<EntryField> DetailController::shownFields(const QList<EntryField>& fields) {
    QList<EntryField> shown;
    for (const EntryField& field : fields) {
        if (field.key == QStringLiteral("otp")) continue;
        // copyField filters with this same function, so its indexes match the rows of
        // customFields.
        if (field.key.startsWith(QStringLiteral("KPEX_PASSKEY_"))) continue;
        shown << field;
    }
    return shown;
}

double DetailController::ringProgress(const OtpStatus& otp) {
    // A zero period would divide by zero; otherwise 12 seconds left of 30 gives 0.4.
    if (otp.period == 0) return 0.0;
    return double(otp.secondsRemaining) / double(otp.period);
}

void DetailController::load() {
    runAction(
        this,
        [](DetailController* self, QString id) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            const auto loading = bridge::entry(id);
            EntryDetail detail = co_await guard(loading);
            self->m_entry = std::move(detail);
            emit self->entryChanged();
            emit self->passwordChanged();
            // Reloaded entries restart the code, so a changed code setting takes effect.
            self->startOtp();
        }(this, m_entryId),
        [this](const std::exception_ptr& error) {
            // After a failed reload the entry shown stays, without the error.
            m_error = describeError(error);
            emit errorChanged();
        });
}

void DetailController::startOtp() {
    // Ends any earlier tick chain; an entry without a code clears a shown code and signals only if
    // one was shown.
    stopOtp();
    if (!m_entry || !m_entry->hasOtp) {
        if (m_otp) {
            m_otp.reset();
            emit otpChanged();
        }
        return;
    }
    // Taken after stopOtp raised the counter, so the chain started here is the only live one.
    const quint64 generation = m_otpGeneration;
    refreshOtp(generation);
    scheduleOtpTick(generation);
}

void DetailController::stopOtp() {
    ++m_otpGeneration;
    retireLater(this, std::move(m_otpTimer));
}

void DetailController::scheduleOtpTick(quint64 generation) {
    // Each tick arms a new single-shot timer; the old handle is retired later because this runs
    // inside its callback.
    retireLater(this, std::move(m_otpTimer));
    m_otpTimer = m_clock->singleShot(kOtpTick, [this, generation] {
        // A tick from an earlier generation ends its chain without rearming.
        if (generation != m_otpGeneration) return;
        // The next tick is armed even when the refresh below is skipped because a read is still
        // out.
        scheduleOtpTick(generation);
        refreshOtp(generation);
    });
}

void DetailController::refreshOtp(quint64 generation) {
    // A request still out (a slow core) is not joined by another one.
    if (m_otpInFlight == generation) return;
    // Holds the generation of the read that is out; it goes back to 0 when that read ends.
    m_otpInFlight = generation;
    runAction(
        this,
        [](DetailController* self, OtpSource source, QString id, quint64 gen) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            std::optional<OtpStatus> status;
            try {
                const auto reading = source(id);
                status = co_await guard(reading);
            } catch (...) {
                guard.check();  // the screen went: no code to hide
                // No code: it is hidden below rather than left to expire on screen.
                logSwallowedError(lcScreens(), "reading the one-time code",
                                  std::current_exception());
            }
            // Cleared only if no newer read has taken the slot meanwhile.
            if (self->m_otpInFlight == gen) self->m_otpInFlight = 0;
            // A result for an earlier generation is dropped once the slot is freed.
            if (gen != self->m_otpGeneration) co_return;
            if (status) {
                self->m_otp = std::move(status);
            } else {
                // A code that can no longer be read is hidden rather than left to expire on
                // screen.
                self->stopOtp();
                self->m_otp.reset();
            }
            emit self->otpChanged();
        }(this, m_otpSource, m_entryId, generation),
        [](const std::exception_ptr& error) {
            logSwallowedError(lcScreens(), "reading the one-time code", error);
        });
}

void DetailController::toggleReveal() {
    m_reveal = !m_reveal;
    emit passwordChanged();
}

void DetailController::copy(const QString& value, const QString& label, bool sensitive) {
    runAction(
        this,
        [](DetailController* self, SecureClipboard* board, QString text, QString name,
           bool secret) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            // Sensitive text goes through copySensitive and the rest through copyPlain; the toast
            // names the label only once the copy succeeds.
            const auto copying = secret ? board->copySensitive(text) : board->copyPlain(text);
            co_await guard(copying);
            self->toast(board->copiedLabel(name, secret));
        }(this, &clipboard(), value, label, sensitive),
        [this](const std::exception_ptr& error) { failureToast(texts::copyFailed(), error); });
}

void DetailController::copyUsername() {
    // An empty username or URL is not copied, while a password is copied even when empty.
    if (m_entry && !m_entry->username.isEmpty()) {
        copy(m_entry->username, texts::username(), false);
    }
}

void DetailController::copyPassword() {
    if (m_entry) copy(m_entry->password, texts::password(), true);
}

void DetailController::copyUrl() {
    if (m_entry && !m_entry->url.isEmpty()) copy(m_entry->url, QStringLiteral("URL"), false);
}

void DetailController::copyCode() {
    if (m_otp) copy(m_otp->code, texts::code(), true);
}

void DetailController::copyField(int index) {
    if (!m_entry) return;
    const QList<EntryField> fields = shownFields(m_entry->fields);
    // The index is into shownFields, the same rows customFields exposes; an out-of-range index or
    // an empty value does nothing.
    if (index < 0 || index >= fields.size() || fields[index].value.isEmpty()) return;
    copy(fields[index].value, fields[index].key, fields[index].isProtected);
}

void DetailController::markChanged() {
    // changedChanged fires at most once per controller.
    if (m_changed) return;
    m_changed = true;
    emit changedChanged();
}

void DetailController::removePasskey() {
    if (!m_entry) return;
    Flight flight = m_removingPasskey.begin();
    // An empty Flight means a removal is already running, so a second request is ignored; the
    // Flight is moved into the coroutine and held for its whole run.
    if (!flight) return;
    runAction(
        this,
        [](DetailController* self, QString id,
           [[maybe_unused]] Flight removing) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            const auto clearing = self->m_services->engine().clearPasskey(id, self);
            co_await guard(clearing);
            self->markChanged();
            // Reloading shows the entry without its passkey.
            self->load();
        }(this, m_entryId, std::move(flight)),
        [this](const std::exception_ptr& error) {
            // An unsaved change means the core changed the vault but writing it failed, so the
            // vault still counts as changed.
            if (isUnsavedChange(error)) markChanged();
            failureToast(pick("Could not remove the passkey: ", "No se pudo quitar la passkey: "),
                         error);
            // The core may hold the change although saving it failed: show what it holds.
            load();
        });
}

void DetailController::deleteEntry() {
    if (!m_entry) return;
    Flight flight = m_deleting.begin();
    if (!flight) return;
    runAction(
        this,
        [](DetailController* self, QString id, Flight deletion) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            const auto deleting = self->m_services->engine().deleteEntry(id, self);
            co_await guard(deleting);
            self->markChanged();
            // The deletion is landed before the screen is asked to close.
            deletion.land();
            emit self->closeRequested();
        }(this, m_entryId, std::move(flight)),
        [this](const std::exception_ptr& error) {
            const bool deleted = isUnsavedChange(error);
            if (deleted) markChanged();
            failureToast(pick("Delete failed: ", "Error al eliminar: "), error);
            // Gone from the open vault although the file could not be written: nothing left to
            // show.
            if (deleted) emit closeRequested();
        });
}

void DetailController::editorClosed(bool saved) {
    // A cancelled editor changes nothing; a saved edit marks the vault changed and reloads the
    // entry.
    if (!saved) return;
    markChanged();
    load();
}

}  // namespace tessarn::app
