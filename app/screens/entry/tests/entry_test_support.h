#pragma once
// Helpers of the entry screens' tests: the real core in this process (the save-and-sync tests'
// binding), a vault opened through the bridge, the app-data folder in a temporary directory that
// can be made unwritable, toasts captured, and a clipboard in memory.
#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <memory>

#include "bridge/api.h"
#include "services/entry_draft_cache.h"
#include "services/secure_clipboard.h"
#include "services/secure_storage.h"
#include "services/sync/tests/sync_test_support.h"
#include "services/sync/vault_persistence.h"
#include "tests/test_services.h"

namespace tessarn::app::entrytest {

using namespace synctest;

// A time-based secret and its link (RFC 6238 test users use the same Base32 form).
inline const QString kSecret = QStringLiteral("JBSWY3DPEHPK3PXP");
inline const QString kOtpUri =
    QStringLiteral("otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example");

// The current code of a Base32 secret as oathtool computes it (6 digits, 30 s).
QString oathtoolCode(const QString& secret);

// Records what the screens copy; no system clipboard involved.
struct MemoryClipboard {
    std::optional<QString> text;
    bool lastSecret = false;
    int writes = 0;
    std::shared_ptr<SecureClipboard> board;
    MemoryClipboard();
};

class EntryScreenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A vault of "alpha" and "beta" (titles; user names "<title>@example.org").
    void openSession(const QByteArray& bytes);
    QString add(const EntryInput& input);
    // "Mail" with everything the detail screen shows: password "hunter2", URL, two-line notes,
    // the tags work and mail, a protected "PIN", an empty field, "otp_unparsed", a passkey and
    // the code kOtpUri. Its id.
    QString addRichEntry();
    EntryDetail detail(const QString& id) { return await(bridge::entry(id)); }
    QList<EntrySummary> list() { return await(bridge::listEntries()); }
    QString idOf(const QString& title);
    // Titles in the local copy that persist writes.
    QStringList savedTitles() const;
    // The local copy cannot be written (its folder lies below a regular file), or can again.
    void breakLocalCopy();
    void repairLocalCopy();
    void lock();
    void setSpanish(bool spanish);
    QString lastToast() const;

    QTemporaryDir m_tmp;
    QString m_support;
    QByteArray m_vault;
    std::unique_ptr<TestServices> m_services;
    VaultPersistence* m_engine = nullptr;
};

}  // namespace tessarn::app::entrytest
