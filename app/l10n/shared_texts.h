// Texts that more than one screen or service shows, each written once.
#pragma once

#include <QString>

namespace tessarn::app::texts {

// Ages: "just now", "5m ago", "3h ago", "2d ago".
QString justNow();
QString minutesAgo(qint64 minutes);
QString hoursAgo(qint64 hours);
QString daysAgo(qint64 days);

// The export of the vault: the save dialog's title, the toast once written, the failure's start.
QString exportDialogTitle();
QString vaultExported();
QString exportFailed();

// The retried push of changes made offline.
QString offlineChangesSynced();
QString syncStillPending();

// An entry without a title.
QString untitled();

// The fields that are copied, as the "… copied" toast names them, and a failed copy's start.
QString username();
QString password();
QString code();
QString copyFailed();

}  // namespace tessarn::app::texts
