/*
 * Both checks run on QtConcurrent's thread pool and look up their C entry point in the process on
 * every call. They copy the bytes and password into the task, so the caller's objects may change
 * or go away meanwhile.
 */
#include "password_check.h"

#include <dlfcn.h>
#include <string.h>

#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>

#include "errors.h"

namespace tessarn::app::bridge {

namespace {
using VaultOpens = int (*)(const uint8_t*, size_t, const char*);

VaultOpens lookup() {
    dlerror();
    auto* symbol = reinterpret_cast<VaultOpens>(dlsym(RTLD_DEFAULT, "tessarn_vault_opens"));
    if (!symbol) {
        const char* reason = dlerror();
        throw SymbolLookupError(
            QStringLiteral("tessarn_vault_opens: %1")
                .arg(reason ? QString::fromLocal8Bit(reason) : QStringLiteral("not found")));
    }
    return symbol;
}
}  // namespace

QFuture<bool> vaultOpensWith(const QByteArray& bytes, const QString& password) {
    return QtConcurrent::run([bytes, password]() -> bool {
        const VaultOpens check = lookup();
        // The UTF-8 copy of the password is wiped right after the check, so it does not stay in
        // freed memory.
        QByteArray utf8 = password.toUtf8();
        const int opens = check(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                static_cast<size_t>(bytes.size()), utf8.constData());
        explicit_bzero(utf8.data(), static_cast<size_t>(utf8.size()));
        // Only a return of exactly 1 counts as opening; 0 or any other value gives false.
        return opens == 1;
    });
}

QFuture<CopyCheck> checkCopyOfOpenVault(const QByteArray& bytes) {
    return QtConcurrent::run([bytes]() -> CopyCheck {
        using IsCopy = int (*)(const uint8_t*, size_t);
        dlerror();
        auto* check =
            reinterpret_cast<IsCopy>(dlsym(RTLD_DEFAULT, "tessarn_is_copy_of_open_vault"));
        if (!check) {
            const char* reason = dlerror();
            throw SymbolLookupError(
                QStringLiteral("tessarn_is_copy_of_open_vault: %1")
                    .arg(reason ? QString::fromLocal8Bit(reason) : QStringLiteral("not found")));
        }
        // The return value maps 1 to the same vault, 0 to another vault and -2 to no open vault;
        // every other value, such as -1, gives unknownKey.
        switch (check(reinterpret_cast<const uint8_t*>(bytes.constData()),
                      static_cast<size_t>(bytes.size()))) {
            case 1: return CopyCheck::sameVault;
            case 0: return CopyCheck::otherVault;
            case -2: return CopyCheck::noVaultOpen;
            default: return CopyCheck::unknownKey;
        }
    });
}

}  // namespace tessarn::app::bridge
