/*
 * Builds the application's error values and turns any error into the one line the user reads, in
 * English or Spanish, while the developer's text goes to the log. Each ServiceError stores a kind
 * plus a message, a code and details whose meaning depends on the kind, and it caches its text
 * form for what(). describeError(std::exception) unwraps UnsavedChange to its cause, then calls
 * translateError: a ServiceError is returned as itself, the core's CoreException and CoreFault are
 * recognised by type, and anything else goes to the registered translators in turn. The user's
 * line is chosen from the kind, the core's code or the failure reason, never from the core's
 * wording. The translator list is shared state behind a mutex, and errors that no translator
 * claims are read from their what() text.
 */
#include "services/service_error.h"

#include <cerrno>

#include <QMutex>
#include <cstring>
#include <optional>
#include <vector>

#include "bridge/errors.h"
#include "l10n/app_localizations.h"
#include "services/logging.h"

namespace tessarn::app {

// Optional arguments default to null QStrings, and textForm prints a null Platform message or
// details as "null".
ServiceError::ServiceError(Kind kind, QString message, QString code, QString details)
    : m_kind(kind),
      m_message(std::move(message)),
      m_code(std::move(code)),
      m_details(std::move(details)) {
    // what() hands out a pointer into m_what, so the text is built once here; a factory that
    // changes a field textForm reads after construction has to rebuild it.
    m_what = textForm().toUtf8();
}

// The code comes first here but second in the constructor, and message and code are swapped when
// passed on.
ServiceError ServiceError::platform(QString code, QString message, QString details) {
    return {Kind::Platform, std::move(message), std::move(code), std::move(details)};
}
ServiceError ServiceError::state(QString message) { return {Kind::State, std::move(message)}; }
ServiceError ServiceError::argument(QString message) {
    return {Kind::Argument, std::move(message)};
}
// A FileSystem error keeps the path in m_code and the strerror text in m_details; osError 0 leaves
// details null and adds no OS suffix.
ServiceError ServiceError::fileSystem(QString message, QString path, int osError) {
    ServiceError e{Kind::FileSystem, std::move(message), std::move(path),
                   osError != 0 ? QString::fromLocal8Bit(std::strerror(osError)) : QString()};
    e.m_osError = osError;
    // Rebuilt because m_osError was still 0 when the constructor formed the text. For example,
    // message "cannot open", path "/v/a.kdbx" and osError 13 give "FileSystemException: cannot
    // open, path = '/v/a.kdbx' (OS Error: <strerror text>, errno = 13)".
    e.m_what = e.textForm().toUtf8();
    return e;
}
ServiceError ServiceError::format(QString message) { return {Kind::Format, std::move(message)}; }
ServiceError ServiceError::remoteUnavailable(QString message) {
    return {Kind::RemoteUnavailable, std::move(message)};
}
// The message stays empty: textForm and describeError ignore it for this kind.
ServiceError ServiceError::remoteChanged() { return {Kind::RemoteChanged, {}}; }
ServiceError ServiceError::remoteSessionExpired() { return {Kind::RemoteSessionExpired, {}}; }
ServiceError ServiceError::coreException(QString message, ErrorCode code) {
    ServiceError e{Kind::CoreException, std::move(message)};
    // The code is set after construction, and textForm does not read it, so m_what stays correct.
    e.m_coreCode = code;
    return e;
}
ServiceError ServiceError::coreFault(QString message) {
    return {Kind::CoreFault, std::move(message)};
}
ServiceError ServiceError::other(QString message) { return {Kind::Other, std::move(message)}; }

// Reproduces the text form of each error class for the log. A Platform error with code "E1", a
// null message and details "d" prints "PlatformException(E1, null, d, null)"; an empty but
// non-null message prints as nothing.
QString ServiceError::textForm() const {
    switch (m_kind) {
        case Kind::Platform:
            return QStringLiteral("PlatformException(%1, %2, %3, null)")
                .arg(m_code, m_message.isNull() ? QStringLiteral("null") : m_message,
                     m_details.isNull() ? QStringLiteral("null") : m_details);
        case Kind::State: return QStringLiteral("Bad state: ") + m_message;
        case Kind::Argument: return QStringLiteral("Invalid argument(s): ") + m_message;
        case Kind::FileSystem: {
            QString text = QStringLiteral("FileSystemException: ") + m_message;
            // The path part appears only for a non-empty path, and the OS part only for a non-zero
            // errno.
            if (!m_code.isEmpty()) text += QStringLiteral(", path = '%1'").arg(m_code);
            if (m_osError != 0)
                text += QStringLiteral(" (OS Error: %1, errno = %2)").arg(m_details).arg(m_osError);
            return text;
        }
        case Kind::Format: return QStringLiteral("FormatException: ") + m_message;
        case Kind::RemoteUnavailable: return QStringLiteral("RemoteUnavailable: ") + m_message;
        case Kind::RemoteChanged: return QStringLiteral("RemoteChanged");
        case Kind::RemoteSessionExpired: return QStringLiteral("RemoteSessionExpired");
        case Kind::CoreException: return QStringLiteral("CoreException(%1)").arg(m_message);
        case Kind::CoreFault: return QStringLiteral("CoreFault(%1)").arg(m_message);
        case Kind::Other: return QStringLiteral("Exception: ") + m_message;
    }
    // Reached only for a value outside the enumeration.
    return m_message;
}

// The pointer stays valid only while this error object lives.
const char* ServiceError::what() const noexcept { return m_what.constData(); }

namespace {

// Everything up to the first line break: errors are shown in a single line.
QString firstLine(const QString& text) {
    // Stops at either break character, so "a\r\nb" gives "a"; text with no break, or empty text,
    // comes back whole.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n' || text[i] == u'\r') return text.left(i);
    }
    return text;
}

// The message inside "<className>(" up to the first line feed or closing parenthesis, trimmed.
std::optional<QString> messageOfForm(const QString& text, const QString& className) {
    // The form is found anywhere in the text, not only at its start. "x: CoreFault( vault locked
    // )" gives "vault locked". With no ")" the message runs to the line feed or the end.
    const QString opening = className + u'(';
    const qsizetype at = text.indexOf(opening);
    if (at < 0) return std::nullopt;
    const qsizetype start = at + opening.size();
    qsizetype end = start;
    while (end < text.size() && text[end] != u'\n' && text[end] != u')') ++end;
    return text.mid(start, end - start).trimmed();
}

// Both strings are UTF-8 literals; pick converts the one for the current language.
struct Sentence {
    const char* english;
    const char* spanish;
};

QString pick(const Sentence& s, bool spanish) {
    return QString::fromUtf8(spanish ? s.spanish : s.english);
}

// The fallback sentence for ErrorCode::Other, Argument and Format errors, core text forms found in
// plain text, and throws that are not std::exception.
constexpr Sentence kSomethingWrong{
    "Something went wrong. Try again; if it keeps happening, restart Tessarn.",
    "Algo salió mal. Inténtalo de nuevo; si sigue pasando, reinicia Tessarn."};

// What the user reads for each error the core reports. The code decides, never the core's text:
// a damaged file whose message happens to say "password" is still a damaged file, and the core's
// wording (developer English, redacted values) goes to the log only.
Sentence sentenceOfCode(ErrorCode code) {
    // The sentence follows only the code. ErrorCode::Other breaks out of the switch, and so does
    // any code this switch does not list; both fall through to kSomethingWrong.
    switch (code) {
        case ErrorCode::IncorrectKey:
            return {"Wrong master password — try again",
                    "Contraseña maestra incorrecta — inténtalo de nuevo"};
        // A synchronised copy that opens with no known password: that copy is at fault, not the
        // password the user just typed.
        case ErrorCode::RemoteIncorrectKey:
            // The English line equals the header's remoteVaultUnknownPasswordText, and the
            // AncestorIncorrectKey line equals ancestorVaultUnknownPasswordText. Changing one
            // means changing the other.
            return {"The linked vault file does not open with any master password known here",
                    "El archivo de bóveda vinculado no se abre con ninguna contraseña maestra "
                    "conocida aquí"};
        case ErrorCode::AncestorIncorrectKey:
            return {"The last synchronised copy does not open with any master password known here",
                    "La última copia sincronizada no se abre con ninguna contraseña maestra "
                    "conocida aquí"};
        case ErrorCode::VaultLocked:
            return {"The vault is locked. Unlock it and try again.",
                    "La bóveda está bloqueada. Desbloquéala e inténtalo de nuevo."};
        // Grouped cases share one sentence; the same holds for the other paired codes below.
        case ErrorCode::EntryNotFound:
        case ErrorCode::InvalidEntryId:
            return {"This entry no longer exists. Go back to the list and try again.",
                    "Esta entrada ya no existe. Vuelve a la lista e inténtalo de nuevo."};
        case ErrorCode::EntryHasNoOtp:
            return {"This entry has no verification code.",
                    "Esta entrada no tiene código de verificación."};
        case ErrorCode::NothingToMerge:
            return {"There is nothing to merge: fewer than two of these entries are left.",
                    "No hay nada que fusionar: quedan menos de dos de estas entradas."};
        case ErrorCode::OpenFailed:
            return {
                "This vault file cannot be read: it is damaged, incomplete or not a supported "
                "KeePass file, or the key file does not match. Try a backup copy or another "
                "key file.",
                "No se puede leer este archivo de bóveda: está dañado, incompleto o no es un "
                "archivo KeePass compatible, o el archivo de clave no corresponde. Prueba con "
                "una copia de seguridad u otro archivo de clave."};
        case ErrorCode::SaveFailed:
            return {
                "The vault could not be saved. Try again; if it keeps failing, export a copy "
                "from Settings.",
                "No se pudo guardar la bóveda. Inténtalo de nuevo; si sigue fallando, exporta "
                "una copia desde Ajustes."};
        case ErrorCode::IoError:
            return {
                "A file could not be read or written. Check that it is still there and that "
                "the disk has room, then try again.",
                "No se pudo leer o escribir un archivo. Comprueba que sigue ahí y que queda "
                "espacio en el disco, e inténtalo de nuevo."};
        case ErrorCode::EmptyKey:
            return {"Enter the master password or choose a key file, then try again.",
                    "Escribe la contraseña maestra o elige un archivo de clave, e inténtalo de "
                    "nuevo."};
        case ErrorCode::InvalidOtpUri:
        case ErrorCode::InvalidUrl:
            return {
                "This is not a verification code link. Paste the otpauth:// link or the "
                "secret key that the service shows.",
                "Esto no es un enlace de código de verificación. Pega el enlace otpauth:// o "
                "la clave secreta que muestra el servicio."};
        case ErrorCode::InvalidBase32:
            return {
                "The secret key is not valid: it holds only the letters A to Z and the digits "
                "2 to 7. Check it and try again.",
                "La clave secreta no es válida: solo lleva las letras de la A a la Z y los "
                "dígitos del 2 al 7. Revísala e inténtalo de nuevo."};
        case ErrorCode::InvalidPasskeyField:
        case ErrorCode::InvalidBase64:
            return {"This entry's passkey data is damaged and cannot be used.",
                    "Los datos de la llave de acceso de esta entrada están dañados y no se pueden "
                    "usar."};
        case ErrorCode::UnknownImportFormat:
            return {
                "Tessarn cannot import this kind of file. Choose a Bitwarden (.json), CSV or "
                "KeePass XML export.",
                "Tessarn no puede importar este tipo de archivo. Elige una exportación de "
                "Bitwarden (.json), CSV o XML de KeePass."};
        case ErrorCode::ImportParse:
        case ErrorCode::InvalidJson:
            return {
                "The import file is damaged or not in the expected format. Export it again "
                "and retry.",
                "El archivo de importación está dañado o no tiene el formato esperado. "
                "Expórtalo de nuevo y vuelve a intentarlo."};
        case ErrorCode::GroupNotFound:
            return {"This folder no longer exists. Go back to the list and try again.",
                    "Esta carpeta ya no existe. Vuelve a la lista e inténtalo de nuevo."};
        case ErrorCode::InvalidKeyFile:
            return {
                "This key file is damaged: its check value does not match its key. Choose "
                "another copy of it.",
                "Este archivo de clave está dañado: su valor de control no coincide con su "
                "clave. Elige otra copia de él."};
        case ErrorCode::NotACopy:
            return {"That file holds another vault. Choose this vault's own file.",
                    "Ese archivo contiene otra bóveda. Elige el archivo de esta bóveda."};
        case ErrorCode::Cancelled:
            return {"Unlock cancelled. The vault stays locked.",
                    "Desbloqueo cancelado. La bóveda sigue bloqueada."};
        case ErrorCode::Other: break;
    }
    return kSomethingWrong;
}

// The application's own failures that can reach a screen: the error each raises and what the
// user reads for it.
struct KnownFailure {
    // known() builds the error from reason, kind and message, and describeError shows sentence for
    // it.
    ServiceError::Reason reason;
    ServiceError::Kind kind;
    const char* message;
    Sentence sentence;
};

using Reason = ServiceError::Reason;
using Kind = ServiceError::Kind;

// Searched in order by knownFailure. Reason::None has no row, so it never matches.
constexpr KnownFailure kKnownFailures[] = {
    {Reason::NoLinkedFile,
     Kind::RemoteUnavailable,
     "no vault file connected",
     {"No vault file is linked. Choose one in Settings.",
      "No hay ningún archivo de bóveda vinculado. Elige uno en Ajustes."}},
    {Reason::OtherVaultOpened,
     Kind::State,
     "another vault was opened before this change was saved",
     {"Another vault was opened before this change was saved; the change was not kept.",
      "Se abrió otra bóveda antes de guardar este cambio; el cambio no se conservó."}},
    {Reason::LockedAfterSaving,
     Kind::State,
     "the vault was locked; its last state was saved when it locked",
     {"The vault was locked; its last state was saved when it locked.",
      "La bóveda se bloqueó; su último estado se guardó al bloquearse."}},
    {Reason::LockedBeforeSync,
     Kind::State,
     "the vault was locked before this change was synchronised",
     {"The vault was locked before this change was synchronised. It is sent after the next "
      "unlock.",
      "La bóveda se bloqueó antes de sincronizar este cambio. Se enviará tras el próximo "
      "desbloqueo."}},
    {Reason::LinkedFileTimedOut,
     Kind::Other,
     "the linked vault file did not answer in time",
     {"The linked vault file did not answer in time. Check that its drive is reachable, then "
      "try again.",
      "El archivo de bóveda vinculado no respondió a tiempo. Comprueba que su unidad está "
      "disponible e inténtalo de nuevo."}},
    {Reason::OwnCopyChosen,
     Kind::Other,
     "that file is Tessarn's own copy of the vault; choose another",
     {"That file is Tessarn's own copy of the vault. Choose another file.",
      "Ese archivo es la copia propia de Tessarn de la bóveda. Elige otro archivo."}},
    {Reason::UnreadableWithoutCache,
     Kind::State,
     "vault file is unreadable (offline?) and there is no local cache",
     {"The vault file cannot be read (offline?) and there is no local copy. Reconnect its drive "
      "and try again.",
      "No se puede leer el archivo de la bóveda (¿sin conexión?) y no hay copia local. Vuelve a "
      "conectar su unidad e inténtalo de nuevo."}},
    {Reason::LocalCopyDamaged,
     Kind::State,
     "the local copy of the vault is damaged (not a vault file)",
     {"The local copy of the vault is damaged. Open your vault file again or restore a backup.",
      "La copia local de la bóveda está dañada. Vuelve a abrir tu archivo de bóveda o restaura "
      "una copia de seguridad."}},
    {Reason::NoDataFolder,
     Kind::State,
     "no application data folder",
     {"Tessarn has no folder to keep its data in. Check your home folder, then restart Tessarn.",
      "Tessarn no tiene una carpeta donde guardar sus datos. Revisa tu carpeta personal y "
      "reinicia Tessarn."}},
    // One wording wherever it is shown (the unlock screen says it before anything is tried).
    {Reason::StoreInUse,
     Kind::State,
     "another Tessarn process is using this vault's local copy; close it and start again",
     {"Another Tessarn is using this vault's local copy; close it and start again",
      "Otro Tessarn está usando la copia local de esta bóveda; ciérralo y vuelve a iniciar"}},
};

// A linear scan that returns the first row with this reason, or nullptr (for Reason::None, for
// one).
const KnownFailure* knownFailure(Reason reason) {
    for (const KnownFailure& k : kKnownFailures) {
        if (k.reason == reason) return &k;
    }
    return nullptr;
}

// The line for a text of no known failure: on one line, read for Microsoft's sign-in failures
// (which no code can name); a text form of the core's errors in it carries no code, so the core's
// wording is not shown.
QString plainLine(const QString& text, bool spanish) {
    // A core text form anywhere in the text hides the whole text behind the generic sentence. The
    // line therefore never shows the core's wording, which carries no code to pick a sentence by.
    if (messageOfForm(text, QStringLiteral("CoreException")) ||
        messageOfForm(text, QStringLiteral("CoreFault"))) {
        return pick(kSomethingWrong, spanish);
    }
    // Checked after the core forms, so text holding both gets the generic sentence.
    if (text.contains(QStringLiteral("AADSTS"))) {
        return pick({"Microsoft sign-in failed — Tessarn works with personal Microsoft accounts "
                     "(work and school accounts are not supported)",
                     "Falló el inicio de sesión de Microsoft — Tessarn funciona con cuentas "
                     "personales de Microsoft (no admite cuentas de trabajo ni de centros "
                     "educativos)"},
                    spanish);
    }
    // Any other text is shown as it stands, untranslated, cut to its first line.
    return firstLine(text);
}

// The line for the what() text of an error of another kind: its class's leading "Bad state: " or
// "Exception: " is not part of the message.
QString foreignLine(QString text, bool spanish) {
    // At most one prefix is removed: "Bad state: Exception: x" becomes "Exception: x", which
    // plainLine then shows as it is.
    for (const QString& prefix : {QStringLiteral("Bad state: "), QStringLiteral("Exception: ")}) {
        if (text.startsWith(prefix)) {
            text = text.mid(prefix.size());
            break;
        }
    }
    return plainLine(text, spanish);
}

// Only '/' separates parts: a path without one comes back whole, and a trailing '/' gives an empty
// name.
QString fileNameOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The file a user knows: a temporary file written beside it ("<name>.tmp-…") stands for it.
QString shownFileName(const QString& path) {
    QString name = fileNameOf(path);
    const qsizetype temp = name.indexOf(QLatin1String(".tmp-"));
    // The cut needs temp > 0, so "vault.kdbx.tmp-1a2b" becomes "vault.kdbx", while a name that
    // starts with ".tmp-" is kept whole.
    if (temp > 0) name.truncate(temp);
    return name;
}

}  // namespace

// Kind and message come from the table, and the reason is stored afterwards. Reason::None, which
// has no row, gives an Other error with a null message and no reason.
ServiceError ServiceError::known(Reason reason) {
    const KnownFailure* failure = knownFailure(reason);
    if (failure == nullptr) return other(QString());
    ServiceError e{failure->kind, QString::fromUtf8(failure->message)};
    e.m_reason = reason;
    return e;
}

// The line depends only on the kind and on the code or reason the error carries; only Platform
// errors, and State, Other or RemoteUnavailable errors without a known reason, show their own
// text.
QString describeError(const ServiceError& error, bool spanish) {
    switch (error.kind()) {
        case ServiceError::Kind::CoreException:
            return pick(sentenceOfCode(error.coreCode()), spanish);
        case ServiceError::Kind::CoreFault:
            return pick({"Something went wrong inside Tessarn. Try again; if it keeps happening, "
                         "restart Tessarn.",
                         "Algo falló dentro de Tessarn. Inténtalo de nuevo; si sigue pasando, "
                         "reinicia Tessarn."},
                        spanish);
        case ServiceError::Kind::Platform:
            // The shell's plug-ins (keychain, fingerprint, file chooser) word their own messages.
            return firstLine(error.message().isEmpty() ? error.code() : error.message());
        case ServiceError::Kind::RemoteSessionExpired:
            return pick({"OneDrive session expired — reconnect",
                         "La sesión de OneDrive caducó — vuelve a conectarte"},
                        spanish);
        case ServiceError::Kind::RemoteUnavailable:
            // A remote error with a known reason (NoLinkedFile) gets its sentence; any other shows
            // its message whole, not cut to one line.
            if (const KnownFailure* known = knownFailure(error.reason()))
                return pick(known->sentence, spanish);
            return error.message();
        case ServiceError::Kind::RemoteChanged:
            return pick({"OneDrive: the file changed since last read",
                         "OneDrive: el archivo cambió desde la última lectura"},
                        spanish);
        case ServiceError::Kind::FileSystem: {
            // What happened and what to do; never the name of a temporary file being written.
            const int os = error.osError();
            // Checked before the name is worked out, so the disk-full line never names a file.
            if (os == ENOSPC || os == EDQUOT) {
                return pick({"There is no space left on the disk, so nothing was written. Free "
                             "some space, then try again.",
                             "No queda espacio en el disco, así que no se escribió nada. Libera "
                             "espacio e inténtalo de nuevo."},
                            spanish);
            }
            // For FileSystem errors code() holds the path; an empty path gives the sentence that
            // names no file.
            const QString name = shownFileName(error.code());
            if (os == EROFS || os == EACCES || os == EPERM) {
                if (spanish) {
                    return (name.isEmpty() ? QStringLiteral("No se puede escribir un archivo")
                                           : QStringLiteral("No se puede escribir el archivo «%1»")
                                                 .arg(name)) +
                           QStringLiteral(
                               ": es de solo lectura o no tienes permiso. Permite escribirlo e "
                               "inténtalo de nuevo.");
                }
                return (name.isEmpty()
                            ? QStringLiteral("A file cannot be written")
                            : QStringLiteral("The file “%1” cannot be written").arg(name)) +
                       QStringLiteral(
                           ": it is read-only or you have no permission. Make it writable, then "
                           "try again.");
            }
            // Every other errno, 0 included, gets the "could not be used" line.
            if (spanish) {
                return name.isEmpty() ? QStringLiteral(
                                            "No se pudo usar un archivo. Comprueba que existe y "
                                            "que tienes permiso, e inténtalo de nuevo.")
                                      : QStringLiteral(
                                            "No se pudo usar el archivo «%1». Comprueba que existe "
                                            "y que tienes permiso, e inténtalo de nuevo.")
                                            .arg(name);
            }
            return name.isEmpty() ? QStringLiteral(
                                        "A file could not be used. Check that it exists "
                                        "and that you may use it, then try again.")
                                  : QStringLiteral(
                                        "The file “%1” could not be used. Check that "
                                        "it exists and that you may use it, then try "
                                        "again.")
                                        .arg(name);
        }
        case ServiceError::Kind::Argument:
        // The message of these kinds is never shown.
        case ServiceError::Kind::Format: return pick(kSomethingWrong, spanish);
        case ServiceError::Kind::State:
        case ServiceError::Kind::Other:
            // Without a known reason the message goes through plainLine: a core form becomes the
            // generic sentence, a sign-in failure gets its own line, and anything else is shown as
            // its first line.
            if (const KnownFailure* known = knownFailure(error.reason()))
                return pick(known->sentence, spanish);
            return plainLine(error.message(), spanish);
    }
    // Reached only for a kind outside the enumeration.
    return pick(kSomethingWrong, spanish);
}

QString describeError(const ServiceError& error) {
    // The language is the one in effect when the call is made.
    return describeError(error, AppLocalizations::current().spanish());
}

namespace {
QMutex g_translatorsLock;
// A function-local static, created on first use; every read or change of it goes through
// g_translatorsLock.
std::vector<ErrorTranslator>& translators() {
    static std::vector<ErrorTranslator> list;
    return list;
}
}  // namespace

void addErrorTranslator(ErrorTranslator translator) {
    QMutexLocker lock(&g_translatorsLock);
    translators().push_back(std::move(translator));
}

std::optional<ServiceError> translateError(const std::exception& error) {
    // Order matters: the application's own type first, then the core's two types by their reply
    // status, then translators in registration order, where the first that answers wins.
    if (const auto* own = dynamic_cast<const ServiceError*>(&error)) return *own;
    // The core's errors by their reply status (the binding's exception type), never by text.
    if (const auto* core = dynamic_cast<const CoreException*>(&error))
        return ServiceError::coreException(core->message(), core->code());
    if (const auto* fault = dynamic_cast<const CoreFault*>(&error))
        return ServiceError::coreFault(fault->message());
    // The list is copied under the lock and the translators run without it, so a translator can
    // call translateError or addErrorTranslator without blocking on the non-recursive mutex.
    std::vector<ErrorTranslator> known;
    {
        QMutexLocker lock(&g_translatorsLock);
        known = translators();
    }
    for (const auto& translate : known) {
        if (auto translated = translate(error)) return translated;
    }
    return std::nullopt;
}

namespace {

// The developer's text of an error, first line only: what the log keeps.
QString developerText(const std::exception& error) {
    // Each type gives its own developer form: a ServiceError its text form, a BridgeError its
    // toString(), anything else what(); each is cut to the first line.
    if (const auto* own = dynamic_cast<const ServiceError*>(&error))
        return firstLine(own->textForm());
    if (const auto* bridge = dynamic_cast<const BridgeError*>(&error))
        return firstLine(bridge->toString());
    return firstLine(QString::fromUtf8(error.what()));
}

// Works out the line without logging; an error no translator claims is read from what(), without
// its "Bad state: " or "Exception: " prefix.
QString describeQuietly(const std::exception& error, bool spanish) {
    if (auto translated = translateError(error)) return describeError(*translated, spanish);
    return foreignLine(QString::fromUtf8(error.what()), spanish);
}

}  // namespace

QString describeError(const std::exception& error, bool spanish) {
    // An UnsavedChange shows its cause's line and never its own what(); a null cause gives an
    // empty string.
    if (auto* unsaved = dynamic_cast<const UnsavedChange*>(&error))
        return describeError(unsaved->cause(), spanish);
    const QString line = describeQuietly(error, spanish);
    // The screen gets a sentence; the log keeps what the core or the system said.
    const QString raw = developerText(error);
    // Logged only when the shown line differs. A plain std::exception whose what() is "disk gone"
    // shows "disk gone" and logs nothing; a State error shows a sentence and logs "Bad state: …".
    if (raw != line) {
        qCInfo(lcServices, "error shown as \"%s\": %s", line.toUtf8().constData(),
               raw.toUtf8().constData());
    }
    return line;
}

QString describeError(const std::exception& error) {
    return describeError(error, AppLocalizations::current().spanish());
}

// The pointer is rethrown to test its type, so a class derived from UnsavedChange counts too; a
// null pointer is false.
bool isUnsavedChange(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const UnsavedChange&) {
        return true;
    } catch (...) {
        return false;  // any other failure: the change was not the one kept unsaved
    }
}

QString describeError(const std::exception_ptr& error, bool spanish) {
    // A null pointer gives an empty string, not the generic sentence.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e, spanish);
    } catch (...) {
        // Not an exception object: nothing more specific to say.
        return pick(kSomethingWrong, spanish);
    }
}

QString describeError(const std::exception_ptr& error) {
    return describeError(error, AppLocalizations::current().spanish());
}

void logSwallowedError(const char* operation, const std::exception_ptr& error) {
    // Logs under the services category.
    logSwallowedError(lcServices(), operation, error);
}

void logSwallowedError(const QLoggingCategory& category, const char* operation,
                       const std::exception_ptr& error) {
    // A null pointer logs nothing.
    if (!error) return;
    QByteArray line;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        line = developerText(e).toUtf8();
    } catch (...) {
        // A throw that is not a std::exception is logged with this fixed text.
        line = "unknown error";
    }
    // The log line reads "<operation> failed: <first line of the developer text>".
    qCWarning(category, "%s failed: %s", operation, line.constData());
}

// Goes through translateError, so an error a translator turns into a CoreException has a code too;
// a CoreFault or any other kind gives none.
std::optional<ErrorCode> coreErrorCode(const std::exception& error) {
    const auto translated = translateError(error);
    if (!translated || translated->kind() != ServiceError::Kind::CoreException) return std::nullopt;
    return translated->coreCode();
}

std::optional<ErrorCode> coreErrorCode(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return coreErrorCode(e);
    } catch (...) {
        // A throw that is not a std::exception never carries a code.
        return std::nullopt;  // not an exception object: no core code
    }
}

bool isWrongPassword(const ServiceError& error) {
    // Only IncorrectKey counts; RemoteIncorrectKey and AncestorIncorrectKey are about a
    // synchronised copy, not the password typed.
    return error.kind() == ServiceError::Kind::CoreException &&
           error.coreCode() == ErrorCode::IncorrectKey;
}

bool isWrongPassword(const std::exception& error) {
    // An error with no core code compares an empty optional with IncorrectKey, which is false.
    return coreErrorCode(error) == ErrorCode::IncorrectKey;
}

bool isWrongPassword(const std::exception_ptr& error) {
    return coreErrorCode(error) == ErrorCode::IncorrectKey;
}

}  // namespace tessarn::app
