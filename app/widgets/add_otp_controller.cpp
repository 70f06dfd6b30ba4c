/*
 * Drives the add-code sheet. setUri describes the link as issuer and account, start seeds the
 * search with the issuer and lists the vault's logins, and attachTo or createNew save the code
 * through the services' engine. Both saves first check the link's settings, then run as actions
 * holding the m_saving busy state. On success they set m_saved, emit finished and show a success
 * toast unless a push failure was already shown. Listings are numbered, so a slow answer for an
 * older search is dropped.
 */
#include "add_otp_controller.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <QVariantMap>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "services/logging.h"
#include "services/otp_settings.h"
#include "services/service_error.h"
#include "ui_core/app_services.h"
#include "ui_core/pill_toast.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

namespace {

// Wraps the entry title in straight double quotes for the success toasts.
QString quoted(const QString& title) { return QLatin1Char('"') + title + QLatin1Char('"'); }

}  // namespace

AddOtpController::AddOtpController(QObject* parent) : QObject(parent), m_services(this) {}

void AddOtpController::setUri(const QString& uri) {
    // An unchanged link emits nothing; a new one is described again, which changes every property
    // derived from it.
    if (uri == m_uri) return;
    m_uri = uri;
    m_info = OtpauthLink::describe(uri);
    emit uriChanged();
    emit stateChanged();
}

QString AddOtpController::displayName() const {
    return m_info.issuer.isEmpty() ? m_info.account : m_info.issuer;
}

QString AddOtpController::sheetTitle() const {
    const QString name = displayName();
    if (name.isEmpty()) return pick("Add verification code", "Agregar código de verificación");
    return pick("Add verification code · ", "Agregar código de verificación · ") + name;
}

QString AddOtpController::createLabel() const {
    // A save running with no attaching id is createNew's, so its button shows the saving text;
    // during an attach this label keeps its normal text.
    if (busy() && m_attachingId.isEmpty()) return pick("Saving…", "Guardando…");
    const QString name = displayName();
    if (name.isEmpty()) return pick("Create a new entry", "Crear una entrada nueva");
    return pick("Create a new entry for ", "Crear una entrada nueva para ") + name;
}

QString AddOtpController::newEntryTitle() const {
    if (!m_info.issuer.isEmpty()) return m_info.issuer;
    if (!m_info.account.isEmpty()) return m_info.account;
    return pick("Verification code", "Código de verificación");
}

QVariantList AddOtpController::entryList() const {
    QVariantList list;
    for (const EntrySummary& e : m_entries) {
        list << QVariantMap{
            {"id", e.id}, {"title", e.title}, {"username", e.username}, {"hasOtp", e.hasOtp}};
    }
    return list;
}

void AddOtpController::start() {
    // Only the first call seeds the search and lists, and setSearchText lists only after this, so
    // setting a search before the sheet shows starts no listing.
    if (m_started) return;
    m_started = true;
    m_search = m_info.issuer;
    emit searchTextChanged();
    load();
}

void AddOtpController::keepPending() {
    // An empty link, or a link already waiting, leaves the pending slot as it is, so a newer
    // waiting link is not overwritten by this one.
    if (m_uri.isEmpty() || OtpauthLink::pending()->hasValue()) return;
    OtpauthLink::pending()->setValue(m_uri);
}

void AddOtpController::setSearchText(const QString& text) {
    if (text == m_search) return;
    m_search = text;
    emit searchTextChanged();
    if (m_started) load();
}

void AddOtpController::load() {
    // A blank or whitespace-only search is sent as no query at all.
    const QString trimmed = m_search.trimmed();
    const std::optional<QString> query =
        trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    runAction(
        this,
        [](AddOtpController* self, std::optional<QString> q, quint64 listing) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            std::optional<QList<EntrySummary>> found;
            try {
                const auto listingEntries = bridge::listEntries(q);
                // The guarded wait ends the coroutine quietly if the controller went while the
                // listing ran.
                found = co_await guard(listingEntries);
            } catch (...) {
                // check stops the coroutine here, before self is touched, when the controller is
                // gone; otherwise the error is only logged and the coroutine goes on with no
                // result.
                guard.check();  // the sheet went: no list to keep
                logSwallowedError(lcScreens(), "listing entries for a one-time code",
                                  std::current_exception());
                // A failed listing keeps the list shown.
            }
            // A listing that a newer one replaced is dropped, leaving the list and m_loading to
            // the newer one. Example: typing starts listings 1 and 2; if 1 answers last, 1 differs
            // from m_listing 2 and it returns.
            if (listing != self->m_listing) co_return;
            // found stays empty after a failed listing, so the previous entries remain while
            // loading still clears.
            if (found) self->m_entries = std::move(*found);
            self->m_loading = false;
            emit self->entriesChanged();
        }(this, query, ++m_listing),
        [](const std::exception_ptr& error) {
            logSwallowedError(lcScreens(), "listing entries for a one-time code", error);
        });
}

Flight AddOtpController::beginSave(const QString& attachingId) {
    // Both callers check busy first; this keeps the rule for any other caller.
    if (busy()) return {};
    // Set before begin, so the stateChanged that begin emits already carries the attaching id.
    m_attachingId = attachingId;
    return m_saving.begin();
}

bool AddOtpController::reportUnsupportedSettings() const {
    // The core would replace such a setting by its default without a word.
    const auto problem = unsupportedOtpSettings(m_uri);
    // The check runs on the raw link before any save; when it finds a problem, the toast replaces
    // the save.
    if (problem) UiHooks().on(m_services.toasts()).showFailureToast(*problem);
    return problem.has_value();
}

void AddOtpController::attachTo(const QString& entryId) {
    if (busy() || reportUnsupportedSettings()) return;
    Flight flight = beginSave(entryId);
    runAction(
        this,
        [](AddOtpController* self, QString id, QString uri,
           [[maybe_unused]] Flight inFlight) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            const auto attaching = self->m_services->engine().attachCode(id, uri, self);
            const auto saved = co_await guard(attaching);
            const EntryDetail& detail = saved.value;
            const PersistResult& result = saved.persisted;
            // m_saved keeps busy true after the flight lands, so no second save can start while
            // the sheet closes.
            self->m_saved = true;
            emit self->finished(true);
            // A push failure was already shown; a success toast would hide it.
            if (!result.pushFailed()) {
                self->m_services->toasts().show(
                    pick("Verification code added to ", "Código de verificación agregado a ") +
                    quoted(detail.title));
            }
        }(this, entryId, m_uri, std::move(flight)),
        [this](const std::exception_ptr& error) {
            // A failed attach clears the attaching id; the flight, owned by the coroutine, clears
            // the busy state when the coroutine ends.
            m_attachingId.clear();
            UiHooks().on(m_services.toasts()).showFailure(error);
        });
}

void AddOtpController::createNew() {
    if (busy() || reportUnsupportedSettings()) return;
    Flight flight = beginSave(QString());
    runAction(
        this,
        [](AddOtpController* self, QString title, QString account, QString uri,
           [[maybe_unused]] Flight inFlight) -> QCoro::Task<void> {
            const ActionGuard guard(self);
            // After a failed save the core holds the entry: saving it again only saves.
            EntryInput input;  // the parts a code does not give stay empty
            input.title = title;
            input.username = account;
            input.otp = uri;
            // m_createdId is empty on a first try and names the held entry after a failed one,
            // which decides between adding and re-saving.
            const auto saving = self->m_services->engine().saveEntry(
                self->m_createdId, input, self, VaultPersistence::Autofill::refresh);
            const auto saved = co_await guard(saving);
            const PersistResult& result = saved.persisted;
            // The id the engine returns is kept, so a later retry targets the same entry.
            self->m_createdId = saved.value;
            self->m_saved = true;
            emit self->finished(true);
            if (!result.pushFailed()) {
                self->m_services->toasts().show(
                    pick("Verification code saved as ", "Código de verificación guardado como ") +
                    quoted(title));
            }
        }(this, newEntryTitle(), m_info.account, m_uri, std::move(flight)),
        [this](const std::exception_ptr& error) { createFailed(error); });
}

void AddOtpController::createFailed(const std::exception_ptr& error) {
    m_attachingId.clear();
    // Starts as the error itself and becomes the wrapped cause for an UnsavedChange.
    std::exception_ptr shown = error;
    try {
        // Rethrowing is how the type behind the exception_ptr is inspected.
        std::rethrow_exception(error);
    } catch (const UnsavedChange& unsaved) {
        // The core holds the new entry although it was not saved: saving again only saves.
        m_createdId = unsaved.entryId();
        // The toast shows the underlying failure, not the wrapper.
        shown = unsaved.cause();
    } catch (...) {
        // Any other failure is shown as it is (below).
    }
    UiHooks().on(m_services.toasts()).showFailure(shown);
}

}  // namespace tessarn::app
