/*
 * Each of the four public copies goes through copy(), which runs copyTask under runAction and
 * turns any exception into the failure toast. copyTask fetches the password or one-time code from
 * the core by entry id, while user names and URLs are copied as given. It then copies through
 * SecureClipboard, sensitively or plainly, and toasts the copied label. The clipboard is held by
 * QPointer and checked again after every wait, so a clipboard destroyed mid-copy stops the task
 * quietly.
 */
#include "copy_sheet_controller.h"

#include "bridge/api.h"
#include "l10n/shared_texts.h"
#include "services/async.h"
#include "services/secure_clipboard.h"
#include "services/service_error.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"

namespace tessarn::app {

namespace {

enum class Field { username, password, code, url };

QString labelOf(Field field) {
    switch (field) {
        case Field::username: return texts::username();
        case Field::password: return texts::password();
        case Field::code: return texts::code();
        case Field::url: return QStringLiteral("URL");
    }
    // Reached only for a value outside the four enumerators; the toast label is then empty.
    return {};
}

// Reads the value (only the secrets need the core), copies it and confirms; any failure ends in
// the "Copy failed: " toast and nothing is copied.
QCoro::Task<void> copyTask(CopySheetController* owner, QPointer<SecureClipboard> board,
                           UiHooks hooks, Field field, QString value) {
    const ActionGuard guard(owner);
    // Decides both the clipboard call and how copiedLabel words the toast.
    const bool sensitive = field == Field::password || field == Field::code;
    // For username and URL `value` is the text itself; for password and code it is the entry id,
    // replaced below by what the core returns.
    QString text = value;
    if (field == Field::password) {
        const auto reading = bridge::entry(value);
        const EntryDetail detail = co_await guard(reading);
        text = detail.password;
    } else if (field == Field::code) {
        const auto reading = bridge::otpCode(value);
        const OtpStatus status = co_await guard(reading);
        text = status.code;
    }
    // The clipboard may have been destroyed while the core was read: nothing is copied and no
    // toast shown.
    if (!board) co_return;
    const auto copying = sensitive ? board->copySensitive(text) : board->copyPlain(text);
    co_await guard(copying);
    // Gone after copying: the copy stands but no toast is shown.
    if (!board) co_return;
    hooks.showToast(board->copiedLabel(labelOf(field), sensitive));
}

QFuture<void> copy(CopySheetController* owner, SecureClipboard* board, UiHooks hooks, Field field,
                   const QString& value) {
    return toFuture(runAction(owner, copyTask(owner, board, hooks, field, value),
                              [hooks](const std::exception_ptr& error) {
                                  hooks.showFailure(error, texts::copyFailed());
                              }));
}

}  // namespace

CopySheetController::CopySheetController(QObject* parent) : QObject(parent) {}

SecureClipboard& CopySheetController::clipboard() const {
    // A clipboard set with setClipboard wins; once it is destroyed the QPointer is null and the
    // services' clipboard is used again.
    return m_clipboard ? *m_clipboard : m_services->clipboard();
}

QFuture<void> CopySheetController::runCopyUsername(const QString& username) {
    return copy(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::username, username);
}

QFuture<void> CopySheetController::runCopyPassword(const QString& entryId) {
    return copy(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::password, entryId);
}

QFuture<void> CopySheetController::runCopyCode(const QString& entryId) {
    return copy(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::code, entryId);
}

QFuture<void> CopySheetController::runCopyUrl(const QString& url) {
    return copy(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::url, url);
}

}  // namespace tessarn::app
