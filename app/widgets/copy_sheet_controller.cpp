#include "copy_sheet_controller.h"

#include "bridge/api.h"
#include "l10n/shared_texts.h"
#include "services/async.h"
#include "services/secure_clipboard.h"
#include "services/service_error.h"
#include "src/app_services.h"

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
    return {};
}

// Reads the value (only the secrets need the core), copies it and confirms; any failure ends in
// the "Copy failed: " toast and nothing is copied.
QCoro::Task<void> copyTask(QPointer<CopySheetController> self, QPointer<SecureClipboard> board,
                           UiHooks hooks, Field field, QString value) {
    const bool sensitive = field == Field::password || field == Field::code;
    std::exception_ptr failure;
    try {
        QString text = value;
        if (field == Field::password) {
            const auto reading = bridge::entry(value);
            const EntryDetail detail = co_await reading;
            text = detail.password;
        } else if (field == Field::code) {
            const auto reading = bridge::otpCode(value);
            const OtpStatus status = co_await reading;
            text = status.code;
        }
        if (!self || !board) co_return;
        const auto copying = sensitive ? board->copySensitive(text) : board->copyPlain(text);
        co_await copying;
        if (!self || !board) co_return;
        hooks.showToast(board->copiedLabel(labelOf(field), sensitive));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) {
        hooks.showFailure(failure, texts::copyFailed());
    }
}

}  // namespace

CopySheetController::CopySheetController(QObject* parent) : QObject(parent) {}

SecureClipboard& CopySheetController::clipboard() const {
    return m_clipboard ? *m_clipboard : m_services->clipboard();
}

QFuture<void> CopySheetController::runCopyUsername(const QString& username) {
    return toFuture(
        copyTask(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::username, username));
}

QFuture<void> CopySheetController::runCopyPassword(const QString& entryId) {
    return toFuture(
        copyTask(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::password, entryId));
}

QFuture<void> CopySheetController::runCopyCode(const QString& entryId) {
    return toFuture(
        copyTask(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::code, entryId));
}

QFuture<void> CopySheetController::runCopyUrl(const QString& url) {
    return toFuture(copyTask(this, &clipboard(), m_hooks.on(m_services.toasts()), Field::url, url));
}

}  // namespace tessarn::app
