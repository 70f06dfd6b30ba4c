// The unlock screen's state by concern: the key file of the form, the vault the form opens (the
// saved one or a file just picked), the export chosen for an import, the question asked before
// another vault replaces the saved one, biometric unlock and the linked source. Each part has its
// own notify signal on UnlockController; the flows that change them stay there.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "bridge/errors.h"
#include "services/biometric_auth.h"
#include "services/remote_source.h"
#include "services/sync/vault_session.h"
#include "services/vault_bookmark.h"

namespace tessarn::app {

class KeyFileMemory;

// Texts the unlock screen shows in more than one place.
namespace unlocktexts {
QString defaultVaultName();
QString savedVaultName();
QString biometricFailed();
QString unreadablePick();
}  // namespace unlocktexts

// The key file that opens the vault with (or instead of) the master password.
class KeyFileChoice {
public:
    bool has() const { return m_file.has_value(); }
    QString path() const { return m_file ? m_file->path : QString(); }
    std::optional<QString> optionalPath() const {
        return m_file ? std::optional<QString>(m_file->path) : std::nullopt;
    }
    // The file's name, without its folder.
    QString name() const;

    // `bytes`: as just picked; none: read at unlock.
    void set(QString path, std::optional<QByteArray> bytes = std::nullopt) {
        m_file = File{std::move(path), std::move(bytes)};
    }
    void clear() { m_file.reset(); }
    // The key file remembered for `vault` (`KeyFileMemory::savedVault` or a file's path); none
    // without a memory.
    void preselect(const KeyFileMemory* memory, const QString& vault);
    // Only a key file that opened the vault is remembered, and only its path.
    void remember(KeyFileMemory& memory, const QString& vault) const;
    // The content (none: no key file); fails when the file is missing or unreadable.
    QCoro::Task<std::optional<QByteArray>> bytes() const;
    // The message of an unlock that failed with `code` when a key file was given; none when the
    // failure is not about the key.
    std::optional<QString> unlockFailure(std::optional<ErrorCode> code) const;

private:
    struct File {
        QString path;
        std::optional<QByteArray> bytes;
    };
    std::optional<File> m_file;
};

// The vault the unlock form opens: the saved vault's local copy or a file just picked, which would
// take the saved vault's place once it opens.
struct VaultChoice {
    std::optional<QString> ref;        // the local copy's path, or "bookmark:" and the picked name
    std::optional<QString> name;       // the name the screen shows
    std::optional<QString> savedName;  // the saved vault's display name, to return to it
    std::optional<QString> savedCachePath;  // its local copy, when there is one
    // The picked file: its bytes, its path, the source it would become and the link to commit.
    std::optional<QByteArray> pickedBytes;
    std::optional<QString> pickedPath;
    std::shared_ptr<RemoteSource> pendingSource;
    std::optional<std::pair<QString, QString>> pickedLink;

    bool picked() const { return pickedBytes.has_value(); }
    void adopt(const VaultBookmark::Picked& picked, std::shared_ptr<RemoteSource> source);
    // What the picked file would have replaced stays: nothing is to be adopted.
    void dropAdoption() {
        pendingSource.reset();
        pickedLink.reset();
    }
    void dropPicked() {
        dropAdoption();
        pickedBytes.reset();
        pickedPath.reset();
    }
    // The form shows the saved vault again.
    void showSaved();
    // Neither the saved vault nor a picked file.
    void clear() {
        ref.reset();
        name.reset();
        dropPicked();
    }
};

// The export an import reads.
struct ImportChoice {
    std::optional<QByteArray> bytes;
    std::optional<QString> fileName;
    void clear() {
        bytes.reset();
        fileName.reset();
    }
};

// The question asked before another vault replaces the saved one, or before forgetting it, when
// that would lose something: the risk judged and the action waiting for the answer.
class ReplaceQuestion {
public:
    // The actions that replace the saved vault.
    enum class Action { unlockPicked, create, import };

    bool pending() const { return m_action.has_value(); }
    VaultSession::Risk replaceRisk() const { return m_replaceRisk; }
    VaultSession::Risk forgetRisk() const { return m_forgetRisk; }
    void setForgetRisk(VaultSession::Risk risk) { m_forgetRisk = risk; }

    // True when adopting another vault would lose something (`risk`) and the user has not
    // chosen yet: `action` waits for the answer and the caller stops.
    bool hold(VaultSession::Risk risk, Action action);
    // The waiting action, taken; none when nothing waits.
    std::optional<Action> take() { return std::exchange(m_action, std::nullopt); }
    // The action asks again (an export the user cancelled).
    void askAgain(Action action) { m_action = action; }
    // The user chose to replace knowingly: the repeated action goes through once.
    void confirmDiscard() { m_discardConfirmed = true; }
    // No answer given: nothing waits and nothing is confirmed.
    void reset() {
        m_action.reset();
        m_discardConfirmed = false;
    }

    QString replaceTitle() const;
    QString replaceMessage() const;
    QString forgetMessage() const;

private:
    std::optional<Action> m_action;
    bool m_discardConfirmed = false;
    VaultSession::Risk m_replaceRisk = VaultSession::Risk::none;
    VaultSession::Risk m_forgetRisk = VaultSession::Risk::none;
};

// Biometric unlock as the screen offers it.
struct BiometricChoice {
    bool available = false;
    bool enabled = false;
    BiometricKind kind = BiometricKind::none;
    bool usePassword = false;  // "Use master password instead"

    QString label() const;
    QString icon() const;
    // Biometric unlock opens the saved vault's local copy with the password stored for it, so it
    // is never offered for a file that was just picked.
    bool showButton(const VaultChoice& vault) const {
        return vault.ref && enabled && !usePassword && !vault.picked();
    }
    bool showBack(const VaultChoice& vault) const {
        return vault.ref && enabled && !vault.picked();
    }
};

// The source the saved vault syncs with, and whether its cloud sign-in is gone.
struct SourceChoice {
    std::optional<RemoteKind> kind;
    bool needsReconnect = false;

    QString label() const;
    QString icon() const;
};

}  // namespace tessarn::app
