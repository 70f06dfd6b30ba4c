/*
 * Implements the unlock screen's small state holders and their texts, each worded in English or
 * Spanish through pick. KeyFileChoice holds the chosen key file's path and, when held, its bytes.
 * It preselects the path a KeyFileMemory remembered for a vault, reads the file only when bytes
 * are asked for, and turns an unlock error into a message that names the file. VaultChoice
 * switches the form between a picked file and the saved vault. ReplaceQuestion decides whether
 * replacing the saved vault must wait for the user and words both the replace and the forget
 * questions, while BiometricChoice and SourceChoice give labels and icons.
 */
#include "unlock_parts.h"

#include <QFileInfo>

#include "controls/icons.h"
#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "services/async.h"
#include "services/key_files.h"

namespace tessarn::app {

namespace unlocktexts {

// The name a fresh vault gets when the name field is blank; pickImportFileTask also replaces a
// name equal to it with the export's file name.
QString defaultVaultName() { return pick("My vault", "Mi bóveda"); }
// The fallback showSaved uses when the saved vault has no stored name.
QString savedVaultName() { return pick("Saved vault", "Bóveda guardada"); }
// These texts end in ": " because they are prefixes: the error's one line is appended after them,
// as runIdle does with unreadablePick.
QString biometricFailed() {
    return pick("Biometric unlock failed: ", "Falló el desbloqueo biométrico: ");
}
QString unreadablePick() {
    return pick("could not read the selected file: ", "no se pudo leer el archivo seleccionado: ");
}

}  // namespace unlocktexts

using namespace unlocktexts;

// --- key file -----------------------------------------------------------------------------------

QString KeyFileChoice::name() const {
    // Empty when no key file is chosen; only the last part of the path is shown, so
    // "/keys/vault.key" gives "vault.key".
    return m_file ? QFileInfo(m_file->path).fileName() : QString();
}

// Clears first, so a vault with nothing remembered (or a null memory) ends with no key file rather
// than keeping the previous vault's file.
void KeyFileChoice::preselect(const KeyFileMemory* memory, const QString& vault) {
    m_file.reset();
    if (!memory) return;
    // A remembered path comes without bytes; bytes() reads the file when they are needed.
    if (auto path = memory->remembered(vault)) m_file = File{*path, {}};
}

void KeyFileChoice::remember(KeyFileMemory& memory, const QString& vault) const {
    memory.remember(vault, optionalPath());
}

// None without a key file. Bytes already held are returned without touching the disk; otherwise
// the file is read on each call, and nothing read is stored back into m_file.
QCoro::Task<std::optional<QByteArray>> KeyFileChoice::bytes() const {
    if (!m_file) co_return std::nullopt;
    if (m_file->bytes) co_return m_file->bytes;
    const auto reading = readKeyFile(m_file->path);
    co_return co_await reading;
}

// Gives a message only when a key file is chosen and the code is IncorrectKey or InvalidKeyFile;
// every other case, including an empty code, gives none.
std::optional<QString> KeyFileChoice::unlockFailure(std::optional<ErrorCode> code) const {
    if (!m_file) return std::nullopt;
    if (code == ErrorCode::IncorrectKey) {
        return pick("The master password and the key file “",
                    "La contraseña maestra y el archivo de clave “") +
               name() +
               pick("” do not open this vault. Check both and try again.",
                    "” no abren esta bóveda. Revisa ambos e inténtalo de nuevo.");
    }
    if (code == ErrorCode::InvalidKeyFile) {
        return QStringLiteral("“") + name() +
               pick(
                   "” is a damaged key file: its check value does not match its key. Choose "
                   "another copy of it.",
                   "” es un archivo de clave dañado: su valor de control no coincide con su "
                   "clave. Elige otra copia de él.");
    }
    return std::nullopt;
}

// --- the vault the form opens -------------------------------------------------------------------

void VaultChoice::adopt(const VaultBookmark::Picked& picked, std::shared_ptr<RemoteSource> source) {
    // The bookmark serves both as the link and as pickedPath, the name a key file is remembered
    // under. The "bookmark:" prefix keeps ref apart from the saved cache path: a picked
    // "Home.kdbx" gives ref "bookmark:Home.kdbx".
    pendingSource = std::move(source);
    pickedLink = std::make_pair(picked.bookmark, picked.name);
    pickedBytes = picked.bytes;
    pickedPath = picked.bookmark;
    name = picked.name;
    ref = QStringLiteral("bookmark:") + picked.name;
}

// Points the form back at the saved vault. Clearing pickedPath makes backToUnlock preselect the
// key file remembered under KeyFileMemory::savedVault.
void VaultChoice::showSaved() {
    ref = savedCachePath;
    name = savedName.value_or(savedVaultName());
    pickedPath.reset();
}

// --- replacing or forgetting the saved vault ----------------------------------------------------

bool ReplaceQuestion::hold(VaultSession::Risk risk, Action action) {
    // A replacement that loses nothing goes on without asking.
    if (risk == VaultSession::Risk::none) return false;
    // A one-shot permission: once the user chose to discard, the repeated action passes a single
    // time and the flag resets, so a later replacement asks again.
    if (m_discardConfirmed) {
        m_discardConfirmed = false;
        return false;
    }
    // Records what is at risk and which action the user's answer repeats; true stops that action
    // for now.
    m_replaceRisk = risk;
    m_action = action;
    return true;
}

QString ReplaceQuestion::replaceTitle() const {
    // Any risk other than onlyCopy takes the offline-changes title.
    return m_replaceRisk == VaultSession::Risk::onlyCopy
               ? pick("Replace the saved vault?", "¿Reemplazar la bóveda guardada?")
               : pick("Offline changes not synced", "Cambios sin conexión sin sincronizar");
}

QString ReplaceQuestion::replaceMessage() const {
    if (m_replaceRisk == VaultSession::Risk::onlyCopy) {
        return pick(
            "The saved vault has no .kdbx file that Tessarn can reach: the copy on this device is "
            "its only one. Opening or creating another vault deletes it for good. Export a copy "
            "first to keep it.",
            "La bóveda guardada no tiene un archivo .kdbx al que Tessarn pueda llegar: la copia "
            "de este dispositivo es la única. Abrir o crear otra bóveda la borra para siempre. "
            "Exporta primero una copia para conservarla.");
    }
    return pick(
        "The saved vault has changes that have not reached its file yet. Opening another vault "
        "now discards them. Export a copy first to keep them.",
        "La bóveda guardada tiene cambios que aún no llegaron a su archivo. Abrir otra bóveda "
        "ahora los descarta. Exporta primero una copia para conservarlos.");
}

QString ReplaceQuestion::forgetMessage() const {
    switch (m_forgetRisk) {
        case VaultSession::Risk::onlyCopy:
            return pick(
                "This vault has no .kdbx file that Tessarn can reach: the copy on this device is "
                "its only one. Forgetting it deletes the vault for good. Export a copy first to "
                "keep it.",
                "Esta bóveda no tiene un archivo .kdbx al que Tessarn pueda llegar: la copia de "
                "este dispositivo es la única. Olvidarla borra la bóveda para siempre. Exporta "
                "primero una copia para conservarla.");
        case VaultSession::Risk::pendingChanges:
            return pick(
                "The saved copy has changes that have not reached your .kdbx file yet. "
                "Forgetting the vault now loses them for good. Export a copy first to keep them.",
                "La copia guardada tiene cambios que aún no llegaron a tu archivo .kdbx. Olvidar "
                "la bóveda ahora los pierde para siempre. Exporta primero una copia para "
                "conservarlos.");
        // none breaks out to the plain message below, which also covers any unlisted value.
        case VaultSession::Risk::none: break;
    }
    return pick(
        "Tessarn will remove the saved copy from this device and disable biometric unlock. Your "
        ".kdbx file on disk is not touched, so you can re-open it later.",
        "Tessarn quitará la copia guardada de este dispositivo y desactivará el desbloqueo "
        "biométrico. Tu archivo .kdbx en el disco no se toca, así que puedes volver a abrirlo "
        "más tarde.");
}

// --- biometric unlock and the linked source -----------------------------------------------------

QString BiometricChoice::label() const { return biometricName(kind); }

// Any kind other than faceUnlock shows the fingerprint icon.
QString BiometricChoice::icon() const {
    return kind == BiometricKind::faceUnlock ? QString(QChar(Icons::Face))
                                             : QString(QChar(Icons::Fingerprint));
}

QString SourceChoice::label() const {
    // With no linked source, both the label and the icon are empty.
    if (!kind) return {};
    switch (*kind) {
        case RemoteKind::files: return QStringLiteral("Files");
        case RemoteKind::oneDrive: return QStringLiteral("OneDrive");
        case RemoteKind::googleDrive: return QStringLiteral("Google Drive");
    }
    // Reached only with a value outside the listed kinds.
    return {};
}

QString SourceChoice::icon() const {
    // A file for the linked file, a cloud for the drives.
    if (!kind) return {};
    return *kind == RemoteKind::files ? QString(QChar(Icons::InsertDriveFile))
                                      : QString(QChar(Icons::Cloud));
}

}  // namespace tessarn::app
