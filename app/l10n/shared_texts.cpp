/*
 * Each function chooses its language at call time through pick, and nothing is cached. A text
 * fetched before the language changes keeps the old language.
 */
#include "shared_texts.h"

#include "app_localizations.h"

namespace tessarn::app::texts {

QString justNow() { return pick(QStringLiteral("just now"), QStringLiteral("ahora mismo")); }

QString minutesAgo(qint64 minutes) {
    // The number is filled in after the pick, so both forms take it alike: minutesAgo(5) gives "5m
    // ago" in English and "hace 5 min" in Spanish.
    return pick(QStringLiteral("%1m ago"), QStringLiteral("hace %1 min")).arg(minutes);
}

QString hoursAgo(qint64 hours) {
    return pick(QStringLiteral("%1h ago"), QStringLiteral("hace %1 h")).arg(hours);
}

QString daysAgo(qint64 days) {
    return pick(QStringLiteral("%1d ago"), QStringLiteral("hace %1 d")).arg(days);
}

QString exportDialogTitle() {
    return pick(QStringLiteral("Export a copy of your vault"),
                QStringLiteral("Exportar una copia de tu bóveda"));
}

QString vaultExported() {
    return pick(QStringLiteral("Vault exported"), QStringLiteral("Bóveda exportada"));
}

QString exportFailed() {
    // Ends with a colon and a space, ready for the failure's own text to follow.
    return pick(QStringLiteral("Export failed: "), QStringLiteral("Error al exportar: "));
}

QString offlineChangesSynced() {
    return pick(QStringLiteral("Offline changes synced"),
                QStringLiteral("Cambios sin conexión sincronizados"));
}

QString syncStillPending() {
    return pick(QStringLiteral("Sync still pending · will retry"),
                QStringLiteral("Sincronización aún pendiente · se reintentará"));
}

QString untitled() { return pick(QStringLiteral("(untitled)"), QStringLiteral("(sin título)")); }

QString username() { return pick(QStringLiteral("Username"), QStringLiteral("Usuario")); }

QString password() { return pick(QStringLiteral("Password"), QStringLiteral("Contraseña")); }

QString code() { return pick(QStringLiteral("Code"), QStringLiteral("Código")); }

QString copyFailed() {
    return pick(QStringLiteral("Copy failed: "), QStringLiteral("Error al copiar: "));
}

}  // namespace tessarn::app::texts
