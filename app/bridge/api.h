// The core's functions for screens and services: one asynchronous call per bridge function.
// Arguments are in their named order; the wire order is the binding's business. Each call fails
// with the not-initialised state error until CoreLib::init has completed its binding, with
// CoreException for the core's errors (status 1) and CoreFault for its internal faults (status 3).
#pragma once

#include <QFuture>
#include <functional>
#include <optional>

#include "records.h"

namespace tessarn::app::bridge {

QFuture<QString> addEntry(const EntryInput& input);
QFuture<void> changeMasterPassword(const QString& current, const QString& newPassword);
QFuture<bool> clearPasskey(const QString& id);
QFuture<QByteArray> createVault(const QString& name, const QString& password);
QFuture<bool> deleteEntry(const QString& id);
QFuture<EntryDetail> entry(const QString& id);
QFuture<ImportSummary> importExport(const QByteArray& bytes, const QString& name,
                                    const QString& password);
QFuture<QList<DuplicateGroup>> listDuplicateGroups();
QFuture<QList<EntrySummary>> listEntries(const std::optional<QString>& query = std::nullopt);
QFuture<void> lockVault();
QFuture<QString> mergeDuplicates(const QStringList& ids, const MergeSelection& selection);
QFuture<ImportMergeSummary> mergeImport(const QByteArray& bytes);
QFuture<ImportMergeSummary> mergeImportKdbx(const QByteArray& bytes,
                                            const std::optional<QByteArray>& keyfile,
                                            const QString& password, const QString& sourceLabel);
// `ancestor` must be given, possibly as none.
QFuture<MergeSummary> mergeWithRemote(const std::optional<QByteArray>& ancestor,
                                      const QByteArray& remote);
QFuture<SessionState> openVault(const QByteArray& bytes, const QString& name,
                                const QString& password);
QFuture<OtpStatus> otpCode(const QString& id);
QFuture<QByteArray> saveVault();
QFuture<SessionState> state();
QFuture<void> updateEntry(const QString& id, const EntryInput& input);
// A password the linked file or the ancestor may still be encrypted with (the one before a
// master-password change); mergeWithRemote tries it after the session's own until the lock.
QFuture<void> addEarlierPassword(const QString& password);

// mergeImportKdbx as a value (dialogs take it to allow a stand-in in tests).
using MergeImportKdbxFunction = std::function<QFuture<ImportMergeSummary>(
    const QByteArray& bytes, const std::optional<QByteArray>& keyfile, const QString& password,
    const QString& sourceLabel)>;

}  // namespace tessarn::app::bridge
