// The copy sheet's actions: copies a value of an entry without opening it. User names and URLs
// come from the row; the password and the one-time code are read from the core only now. Lives
// with the list screen (not with the sheet, which closes before a copy finishes), so a copy that
// finishes after the list is gone toasts nothing.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <functional>

#include "bridge/records.h"
#include "services/secure_clipboard.h"
#include "ui_core/app_services.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

class CopySheetController : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit CopySheetController(QObject* parent = nullptr);

    // Tests: the clipboard (with its clock), toasts and language.
    void setClipboard(SecureClipboard* clipboard) { m_clipboard = clipboard; }
    void setHooks(UiHooks hooks) { m_hooks = std::move(hooks); }

    Q_INVOKABLE void copyUsername(const QString& username) { runCopyUsername(username); }
    Q_INVOKABLE void copyPassword(const QString& entryId) { runCopyPassword(entryId); }
    Q_INVOKABLE void copyCode(const QString& entryId) { runCopyCode(entryId); }
    Q_INVOKABLE void copyUrl(const QString& url) { runCopyUrl(url); }

    QFuture<void> runCopyUsername(const QString& username);
    QFuture<void> runCopyPassword(const QString& entryId);
    QFuture<void> runCopyCode(const QString& entryId);
    QFuture<void> runCopyUrl(const QString& url);

private:
    SecureClipboard& clipboard() const;

    QPointer<SecureClipboard> m_clipboard;
    UiHooks m_hooks;
    ServicesRef m_services{this};
};

}  // namespace tessarn::app
