#include "entry_editor_controller.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <QPointer>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "services/logging.h"
#include "services/otp_settings.h"
#include "services/service_error.h"
#include "ui_core/app_services.h"
#include "ui_core/lifecycle_monitor.h"
#include "ui_core/navigation.h"

namespace tessarn::app {

EntryEditorController::EntryEditorController(QObject* parent)
    : QObject(parent), m_services(this, [this](AppServices& services) {
          // Every lock (hiding, the idle lock, the Lock button) keeps the form as a draft while
          // the vault is still open; the lock seals it, and the next unlock of the same vault
          // offers it.
          connect(&services.navigation(), &Navigation::locking, this,
                  &EntryEditorController::stashDraft);
          // Then the form itself is emptied: nothing typed waits readable in the editor.
          connect(&services.navigation(), &Navigation::locked, this,
                  &EntryEditorController::forgetOnLock);
      }) {
    connect(this, &EntryEditorController::fieldsChanged, this,
            &EntryEditorController::dirtyChanged);
    connect(this, &EntryEditorController::stateChanged, this, &EntryEditorController::dirtyChanged);
    // Hidden or paused: the form is kept as a draft (hiding locks too; the lock seals it).
    connect(LifecycleMonitor::instance(), &LifecycleMonitor::stateChanged, this,
            [this](LifecycleState state) {
                if (state == LifecycleState::hidden || state == LifecycleState::paused) {
                    stashDraft();
                }
            });
}

void EntryEditorController::forgetOnLock() {
    m_fields = EntryDraft{};
    m_applied.reset();
    m_draftRestored = false;
    emit fieldsChanged();
    emit stateChanged();
}

void EntryEditorController::setEntryId(const QString& id) {
    if (id == m_entryId) return;
    m_entryId = id;
    emit entryIdChanged();
}

QString EntryEditorController::screenTitle() const {
    return isEdit() ? pick("Edit entry", "Editar entrada") : pick("New entry", "Nueva entrada");
}

QString EntryEditorController::otpLabel() const {
    return isEdit() ? pick("One-time code (leave blank to keep current)",
                           "Código de un solo uso (deja en blanco para conservar el actual)")
                    : pick("One-time code (otpauth:// or base32)",
                           "Código de un solo uso (otpauth:// o base32)");
}

QString EntryEditorController::otpStatusText() const {
    return removeOtp() ? pick("One-time code will be removed on save",
                              "El código de un solo uso se eliminará al guardar")
                       : pick("This entry has a one-time code",
                              "Esta entrada tiene un código de un solo uso");
}

QString EntryEditorController::otpToggleText() const {
    return removeOtp() ? pick("Keep it", "Conservarlo") : pick("Remove", "Quitar");
}

namespace {
QString titleRequiredText() { return pick("Title is required", "El título es obligatorio"); }
}  // namespace

void EntryEditorController::setField(QString EntryDraft::*field, const QString& value) {
    if (m_fields.*field == value) return;
    m_fields.*field = value;
    emit fieldsChanged();
    // The title's error answers the title alone: it goes once one is typed.
    if (field == &EntryDraft::title && !value.trimmed().isEmpty() && m_error == titleRequiredText())
        setError({});
}

void EntryEditorController::setOtp(const QString& value) {
    if (m_fields.otp == value) return;
    m_fields.otp = value;
    if (m_fields.removeOtp && !value.trimmed().isEmpty()) m_fields.removeOtp = false;
    emit fieldsChanged();
}

void EntryEditorController::setError(const QString& error) {
    m_error = error;
    emit stateChanged();
}

std::optional<QString> EntryEditorController::otpAction(bool removeOtp, const QString& input) {
    if (removeOtp) return QString(QLatin1String(""));
    const QString trimmed = input.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

EntryInput EntryEditorController::inputFor(const EntryDraft& fields) {
    EntryInput input;
    input.title = fields.title.trimmed();
    input.username = fields.username;
    input.password = fields.password;
    input.url = fields.url.trimmed();
    input.notes = fields.notes;
    input.otp = otpAction(fields.removeOtp, fields.otp);
    return input;
}

EntryInput EntryEditorController::inputOver(const EntryDraft& fields, const EntryDraft& loaded,
                                            const EntryDetail& now) {
    // From the entry as it is now, so that a part this screen does not show is kept.
    EntryInput input = entryInputOf(now);
    const EntryInput edited = inputFor(fields);
    if (fields.title != loaded.title) input.title = edited.title;
    if (fields.username != loaded.username) input.username = edited.username;
    if (fields.password != loaded.password) input.password = edited.password;
    if (fields.url != loaded.url) input.url = edited.url;
    if (fields.notes != loaded.notes) input.notes = edited.notes;
    input.otp = edited.otp;
    return input;
}

void EntryEditorController::start() {
    if (m_started) return;
    m_started = true;
    if (isEdit()) {
        m_loading = true;
        emit stateChanged();
        loadEntry();
    } else {
        maybeRestoreDraft();
    }
}

void EntryEditorController::loadEntry() {
    runAction(
        this,
        [](EntryEditorController* self, QString id) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            const auto loading = bridge::entry(id);
            const EntryDetail detail = co_await guard(loading);
            // The stored code is never shown; the form starts from what the vault holds.
            self->m_fields = EntryDraft{detail.title, detail.username, detail.password,
                                        detail.url,   QString(),       detail.notes,
                                        false};
            self->m_loaded = self->m_fields;
            self->m_hasOtp = detail.hasOtp;
            self->m_loading = false;
            self->m_loadFailed = false;
            self->maybeRestoreDraft();
            emit self->fieldsChanged();
            emit self->stateChanged();
        }(this, m_entryId),
        [this](const std::exception_ptr& error) {
            m_error = describeError(error);
            m_loading = false;
            m_loadFailed = true;
            emit stateChanged();
        });
}

void EntryEditorController::maybeRestoreDraft() {
    const std::optional<EntryDraft> draft = m_services->drafts().draft(draftKey());
    if (!draft) return;
    m_fields = *draft;
    m_draftRestored = true;
    emit fieldsChanged();
    emit stateChanged();
}

bool EntryEditorController::dirty() const {
    if (!m_started || m_loading || m_loadFailed) return false;
    // A change the core already holds is saved, whatever is still to be written to disk.
    if (m_applied && *m_applied == inputFor(m_fields)) return false;
    return m_fields != m_loaded;
}

void EntryEditorController::stashDraft() {
    // While loading, or after a failed load, the form holds nothing of the user's: an empty
    // stash would drop a draft kept earlier.
    if (!m_started || m_loading || m_loadFailed) return;
    // The core holds this form already (a save is writing it): a draft would offer again a
    // change that is on its way to disk.
    if (m_applied && *m_applied == inputFor(m_fields) && !m_persistFailed) return;
    m_services->drafts().stash(draftKey(), m_fields);
}

void EntryEditorController::discardChanges() {
    if (m_saving.busy()) return;
    m_services->drafts().clear(draftKey());
    m_draftRestored = false;
    m_fields = m_loaded;
    emit fieldsChanged();
    emit stateChanged();
}

void EntryEditorController::discardDraft() {
    if (m_saving.busy()) return;
    m_services->drafts().clear(draftKey());
    m_draftRestored = false;
    if (isEdit()) {
        m_loading = true;
        emit stateChanged();
        loadEntry();
        return;
    }
    m_fields = EntryDraft{};
    emit fieldsChanged();
    emit stateChanged();
}

void EntryEditorController::toggleRemoveOtp() {
    m_fields.removeOtp = !m_fields.removeOtp;
    if (m_fields.removeOtp) m_fields.otp.clear();
    emit fieldsChanged();
}

void EntryEditorController::toggleShowPassword() {
    m_showPassword = !m_showPassword;
    emit stateChanged();
}

void EntryEditorController::save() {
    if (!canSave()) return;
    if (m_fields.title.trimmed().isEmpty()) {
        setError(titleRequiredText());
        return;
    }
    // The core would replace such a setting by its default without a word.
    if (auto problem = unsupportedOtpSettings(m_fields.otp)) {
        setError(*problem);
        return;
    }
    Flight flight = m_saving.begin();
    m_error.clear();
    emit stateChanged();
    runAction(
        this,
        [](EntryEditorController* self, EntryInput input, Flight inFlight) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            const QString target = self->isEdit() ? self->m_entryId : self->m_createdId;
            if (self->isEdit()) {
                // The vault may have moved on under the form (another device's change merged).
                std::optional<EntryDetail> now;
                try {
                    const auto reading = bridge::entry(target);
                    now = co_await reading;
                } catch (...) {
                    // The form is saved as typed over what was loaded.
                    logSwallowedError(lcScreens(), "reading the entry before saving it",
                                      std::current_exception());
                }
                guard.check();
                if (now) input = inputOver(self->m_fields, self->m_loaded, *now);
            }
            // The core holds the change once applied: a draft of it would be offered again later
            // as unsaved. Cleared even when the editor went away meanwhile (a lock on hiding).
            const auto saving = self->m_services->engine().saveEntry(
                target, input, self, VaultPersistence::Autofill::keep,
                [editor = QPointer<EntryEditorController>(self),
                 drafts = self->m_services->sharedDrafts(), draftKey = self->draftKey(), input] {
                    drafts->clear(draftKey);
                    if (!editor) return;
                    editor->m_applied = input;
                    editor->m_persistFailed = false;
                });
            const VaultPersistence::Saved<QString> saved = co_await guard(saving);
            self->m_createdId = self->isEdit() ? QString() : saved.value;
            inFlight.land();
            emit self->saved();
        }(this, inputFor(m_fields), std::move(flight)),
        [this, draftKey = draftKey()](const std::exception_ptr& error) {
            // The busy state clears after this, with the error shown.
            try {
                std::rethrow_exception(error);
            } catch (const UnsavedChange& unsaved) {
                // The vault file was not written: the form stays a draft until it is.
                if (!isEdit()) m_createdId = unsaved.entryId();
                m_persistFailed = true;
                m_error = describeError(unsaved.cause());
                m_services->drafts().stash(draftKey, m_fields);
            } catch (...) {
                // Any other failure: the form stays as typed, with the error.
                m_error = describeError(error);
            }
        });
}

}  // namespace tessarn::app
