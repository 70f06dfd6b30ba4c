/*
 * Tests how errors become the text users see. describeError gives one localised sentence per
 * error, chosen by the core's error code or by the ServiceError's reason or kind, and never by the
 * words of the message. A parameterised table runs each error through both languages, both
 * directly and as a thrown exception under the current localisation, and checks that the lines
 * hold no newline or developer wording. Other tests cover foreign exceptions whose leading
 * "Exception: " or "Bad state: " is stripped, translators for platform errors, text forms kept for
 * the log, the core bindings' exception types, and isWrongPassword, which these rows show to be
 * true only for the IncorrectKey code.
 */
#include <gtest/gtest.h>
#include <stdexcept>

#include "bridge/errors.h"
#include "l10n/app_localizations.h"
#include "services/service_error.h"
#include "services/vault_store.h"
#include "test_support.h"

namespace tessarn::app {
namespace {

// One case: the error, and the exact sentence expected in English and in Spanish.
struct DescribeRow {
    const char* name;
    ServiceError error;
    QString english;
    QString spanish;
};

class DescribeErrorRows : public ::testing::TestWithParam<DescribeRow> {};

TEST_P(DescribeErrorRows, OneSentenceInTheScreensLanguage) {
    const DescribeRow& row = GetParam();
    // The second argument picks Spanish when true; on failure the error's text form is printed to
    // show which error it was.
    EXPECT_EQ(describeError(row.error, false), row.english) << row.error.textForm().toStdString();
    EXPECT_EQ(describeError(row.error, true), row.spanish) << row.error.textForm().toStdString();
    // The same through the forms in which screens catch errors, in the language set for them.
    AppLocalizations::setCurrent(AppLocalizationsEs());
    EXPECT_EQ(describeError(std::make_exception_ptr(row.error)), row.spanish);
    AppLocalizations::setCurrent(AppLocalizationsEn());
    EXPECT_EQ(describeError(std::make_exception_ptr(row.error)), row.english);
    for (const QString& line : {row.english, row.spanish}) {
        // A single line even when the error's own text has several lines, as in the backtrace rows
        // and the multi-line row below.
        EXPECT_FALSE(line.contains(u'\n'));
        // Never the developer's form of an error.
        EXPECT_FALSE(line.contains(QStringLiteral("Exception"))) << line.toStdString();
        // Neither exception class names nor the file-format name may reach the user.
        EXPECT_FALSE(line.contains(QStringLiteral("KDBX"))) << line.toStdString();
    }
}

// Expected sentences shared by rows that end on the same text.
const QString kWrong = QStringLiteral("Wrong master password — try again");
const QString kWrongEs = QStringLiteral("Contraseña maestra incorrecta — inténtalo de nuevo");
// Generic fallback for errors that have no sentence of their own.
const QString kSomething =
    QStringLiteral("Something went wrong. Try again; if it keeps happening, restart Tessarn.");
const QString kSomethingEs =
    QStringLiteral("Algo salió mal. Inténtalo de nuevo; si sigue pasando, reinicia Tessarn.");
const QString kOpenFailed = QStringLiteral(
    "This vault file cannot be read: it is damaged, incomplete or not a supported KeePass file, "
    "or the key file does not match. Try a backup copy or another key file.");
const QString kOpenFailedEs = QStringLiteral(
    "No se puede leer este archivo de bóveda: está dañado, incompleto o no es un archivo KeePass "
    "compatible, o el archivo de clave no corresponde. Prueba con una copia de seguridad u otro "
    "archivo de clave.");
const QString kLocked = QStringLiteral("The vault is locked. Unlock it and try again.");
const QString kLockedEs =
    QStringLiteral("La bóveda está bloqueada. Desbloquéala e inténtalo de nuevo.");
const QString kBase32 = QStringLiteral(
    "The secret key is not valid: it holds only the letters A to Z and the digits 2 to 7. Check "
    "it and try again.");
const QString kBase32Es = QStringLiteral(
    "La clave secreta no es válida: solo lleva las letras de la A a la Z y los dígitos del 2 al "
    "7. Revísala e inténtalo de nuevo.");
const QString kImportParse = QStringLiteral(
    "The import file is damaged or not in the expected format. Export it again and retry.");
const QString kImportParseEs = QStringLiteral(
    "El archivo de importación está dañado o no tiene el formato esperado. Expórtalo de nuevo y "
    "vuelve a intentarlo.");
const QString kFault = QStringLiteral(
    "Something went wrong inside Tessarn. Try again; if it keeps happening, restart Tessarn.");
const QString kFaultEs = QStringLiteral(
    "Algo falló dentro de Tessarn. Inténtalo de nuevo; si sigue pasando, reinicia Tessarn.");
// Sentence for a sign-in error recognised by a text marker; the rows show that the marker counts
// in an other error but not inside a core error's text.
const QString kAadsts = QStringLiteral(
    "Microsoft sign-in failed — Tessarn works with personal Microsoft accounts (work and school "
    "accounts are not supported)");
const QString kAadstsEs = QStringLiteral(
    "Falló el inicio de sesión de Microsoft — Tessarn funciona con cuentas personales de "
    "Microsoft (no admite cuentas de trabajo ni de centros educativos)");

// The rows show these cases. The core code picks the sentence even when the core text quotes other
// wording. A core text without a code, or an unknown wire number, falls back to the generic
// sentence. A platform error shows its message, or its code when the message is empty. State and
// other errors show their own first line. A file-system error names only the last part of the
// path, with any temporary suffix removed. The lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, DescribeErrorRows,
    ::testing::Values(
        // The two errors of the reports: the core's text stays in the log.
        DescribeRow{"InvalidBase32",
                    ServiceError::coreException("invalid base32: <redacted, 12 chars>",
                                                ErrorCode::InvalidBase32),
                    kBase32, kBase32Es},
        DescribeRow{"TruncatedFile",
                    ServiceError::coreException("failed to open KDBX: encrypted payload is not a "
                                                "whole number of cipher blocks",
                                                ErrorCode::OpenFailed),
                    kOpenFailed, kOpenFailedEs},
        DescribeRow{
            "CoreWrongPassword",
            ServiceError::coreException("incorrect password or key file", ErrorCode::IncorrectKey),
            kWrong, kWrongEs},
        DescribeRow{"WrongPasswordWhateverTheText",
                    ServiceError::coreException("key check failed", ErrorCode::IncorrectKey),
                    kWrong, kWrongEs},
        DescribeRow{"RemoteWithUnknownPassword",
                    ServiceError::coreException("remote vault: incorrect password or key file",
                                                ErrorCode::RemoteIncorrectKey),
                    remoteVaultUnknownPasswordText,
                    "El archivo de bóveda vinculado no se abre con ninguna contraseña maestra "
                    "conocida aquí"},
        DescribeRow{"AncestorWithUnknownPassword",
                    ServiceError::coreException("ancestor vault: incorrect password or key file",
                                                ErrorCode::AncestorIncorrectKey),
                    ancestorVaultUnknownPasswordText,
                    "La última copia sincronizada no se abre con ninguna contraseña maestra "
                    "conocida aquí"},
        // The code decides, not the text: these messages fooled the reading of the text.
        DescribeRow{"DamagedFileWhoseTextSaysIncorrectPassword",
                    ServiceError::coreException(
                        "failed to open KDBX: field 'incorrect password hint' is damaged",
                        ErrorCode::OpenFailed),
                    kOpenFailed, kOpenFailedEs},
        DescribeRow{
            "ImportQuotingTheWording",
            ServiceError::coreException("import parse error: row 2: incorrect password or key file",
                                        ErrorCode::ImportParse),
            kImportParse, kImportParseEs},
        DescribeRow{"CoreTextWithAadsts",
                    ServiceError::coreException("import parse error: AADSTS50020 in a note",
                                                ErrorCode::ImportParse),
                    kImportParse, kImportParseEs},
        DescribeRow{"RemoteWordingWithoutItsCode",
                    ServiceError::coreException("remote vault: incorrect password or key file"),
                    kSomething, kSomethingEs},
        DescribeRow{"UnknownCode",
                    ServiceError::coreException("a newer failure", errorCodeFromWire(9999)),
                    kSomething, kSomethingEs},
        DescribeRow{"CoreLocked",
                    ServiceError::coreException("vault is locked", ErrorCode::VaultLocked), kLocked,
                    kLockedEs},
        DescribeRow{"EntryGone",
                    ServiceError::coreException("entry not found: abc\n\nStack backtrace:\n 0: f",
                                                ErrorCode::EntryNotFound),
                    "This entry no longer exists. Go back to the list and try again.",
                    "Esta entrada ya no existe. Vuelve a la lista e inténtalo de nuevo."},
        DescribeRow{"CoreFault",
                    ServiceError::coreFault(
                        "session lock poisoned\n\nStack backtrace:\n   0: tessarn::bridge::x\n"),
                    kFault, kFaultEs},
        DescribeRow{"PlatformMessage", ServiceError::platform("OtherError", "keyring locked"),
                    "keyring locked", "keyring locked"},
        DescribeRow{"PlatformCodeWithoutMessage", ServiceError::platform("X", ""), "X", "X"},
        DescribeRow{"SessionExpired", ServiceError::remoteSessionExpired(),
                    "OneDrive session expired — reconnect",
                    "La sesión de OneDrive caducó — vuelve a conectarte"},
        DescribeRow{"NoLinkedFile", ServiceError::known(ServiceError::Reason::NoLinkedFile),
                    "No vault file is linked. Choose one in Settings.",
                    "No hay ningún archivo de bóveda vinculado. Elige uno en Ajustes."},
        DescribeRow{"RemoteChanged", ServiceError::remoteChanged(),
                    "OneDrive: the file changed since last read",
                    "OneDrive: el archivo cambió desde la última lectura"},
        DescribeRow{
            "UnreadableWithoutCache",
            ServiceError::known(ServiceError::Reason::UnreadableWithoutCache),
            "The vault file cannot be read (offline?) and there is no local copy. Reconnect its "
            "drive and try again.",
            "No se puede leer el archivo de la bóveda (¿sin conexión?) y no hay copia local. "
            "Vuelve a conectar su unidad e inténtalo de nuevo."},
        DescribeRow{"LinkedFileTimeout",
                    ServiceError::known(ServiceError::Reason::LinkedFileTimedOut),
                    "The linked vault file did not answer in time. Check that its drive is "
                    "reachable, then try again.",
                    "El archivo de bóveda vinculado no respondió a tiempo. Comprueba que su unidad "
                    "está disponible e inténtalo de nuevo."},
        // The reason decides, not the text: the same words without it are shown as they are.
        DescribeRow{"KnownWordsWithoutTheirReason",
                    ServiceError::state("the vault was locked; its last state was saved when it "
                                        "locked"),
                    "the vault was locked; its last state was saved when it locked",
                    "the vault was locked; its last state was saved when it locked"},
        // An application message without a sentence of its own is shown as it is.
        DescribeRow{"PlainException", ServiceError::other("something odd"), "something odd",
                    "something odd"},
        DescribeRow{"StateSayingIncorrectPassword", ServiceError::state("incorrect password given"),
                    "incorrect password given", "incorrect password given"},
        DescribeRow{"Aadsts", ServiceError::other("AADSTS50020: user account not allowed"), kAadsts,
                    kAadstsEs},
        DescribeRow{"Argument", ServiceError::argument("bad length"), kSomething, kSomethingEs},
        DescribeRow{"FileSystem", ServiceError::fileSystem("Cannot open file", "/home/a/v.kdbx", 2),
                    "The file “v.kdbx” could not be used. Check that it exists and that you may "
                    "use it, then try again.",
                    "No se pudo usar el archivo «v.kdbx». Comprueba que existe y que tienes "
                    "permiso, e inténtalo de nuevo."},
        // A full disk says so and what to do; never the temporary file's name.
        DescribeRow{"DiskFull",
                    ServiceError::fileSystem("Cannot write file",
                                             "/d/Tessarn/tessarn_persisted.kdbx.tmp-x1Y2z3", 28),
                    "There is no space left on the disk, so nothing was written. Free some space, "
                    "then try again.",
                    "No queda espacio en el disco, así que no se escribió nada. Libera espacio e "
                    "inténtalo de nuevo."},
        DescribeRow{"ReadOnly",
                    ServiceError::fileSystem("Cannot create file", "/m/Shared.kdbx.tmp-abc", 30),
                    "The file “Shared.kdbx” cannot be written: it is read-only or you have no "
                    "permission. Make it writable, then try again.",
                    "No se puede escribir el archivo «Shared.kdbx»: es de solo lectura o no tienes "
                    "permiso. Permite escribirlo e inténtalo de nuevo."},
        DescribeRow{"NoPermission", ServiceError::fileSystem("Cannot open file", "/m/v.kdbx", 13),
                    "The file “v.kdbx” cannot be written: it is read-only or you have no "
                    "permission. Make it writable, then try again.",
                    "No se puede escribir el archivo «v.kdbx»: es de solo lectura o no tienes "
                    "permiso. Permite escribirlo e inténtalo de nuevo."},
        DescribeRow{"EmptyText", ServiceError::other(""), "", ""},
        DescribeRow{"MultiLineOtherText", ServiceError::other("first\nsecond"), "first", "first"}),
    [](const auto& row) { return std::string(row.param.name); });

// Wire numbers 1 to 21 must each map to a code other than Other. Each needs its own sentence,
// different from the generic one, different between the two languages, and free of the core's
// text.
TEST(DescribeError, EveryCoreCodeHasASentenceInBothLanguages) {
    // A code without a sentence of its own falls back to the generic one; only `other` may.
    for (std::uint32_t number = 1; number <= 21; ++number) {
        // The assertion stops the test at the first number in the range that maps to Other.
        const ErrorCode code = errorCodeFromWire(number);
        ASSERT_NE(code, ErrorCode::Other) << number;
        const ServiceError error = ServiceError::coreException("core text", code);
        const QString english = describeError(error, false);
        const QString spanish = describeError(error, true);
        EXPECT_NE(english, kSomething) << number;
        EXPECT_NE(spanish, kSomethingEs) << number;
        EXPECT_NE(english, spanish) << number;
        EXPECT_FALSE(english.contains(QStringLiteral("core text"))) << number;
    }
}

TEST(DescribeError, ForeignExceptionsUseTheirText) {
    AppLocalizations::setCurrent(AppLocalizationsEn());
    // Only a leading "Exception: " or "Bad state: " is removed, and only once, as the doubled
    // prefix shows.
    EXPECT_EQ(describeError(std::runtime_error("Exception: disk full")), "disk full");
    EXPECT_EQ(describeError(std::runtime_error("Bad state: Bad state: twice")), "Bad state: twice");
    // The prefix is the colon and one space; whatever follows it stays.
    EXPECT_EQ(describeError(std::runtime_error("Exception:  two spaces")), " two spaces");
    EXPECT_EQ(describeError(std::runtime_error("Exception:no space")), "Exception:no space");
    // The prefix counts only at the very start of the text.
    EXPECT_EQ(describeError(std::runtime_error("x Exception: not at the start")),
              "x Exception: not at the start");
    // A null exception_ptr gives an empty string and does not throw.
    EXPECT_EQ(describeError(std::exception_ptr()), "");
    // A text form of the core's errors carries no code: its wording is never shown, never taken
    // as a wrong password, and a Microsoft error number in it is not a sign-in failure.
    for (const char* text :
         {"wrapped: CoreException(vault is locked) and CoreException(other)",
          "CoreFault(worker panicked\n\nStack backtrace:\n 0: x)",
          "CoreException(incorrect password or key file)", "CoreException(AADSTS50020 quoted)"}) {
        EXPECT_EQ(describeError(std::make_exception_ptr(std::runtime_error(text))), kSomething)
            << text;
    }
}

// Stands for the platform channels' exception, whose text form is not what the user sees.
class ChannelError : public std::runtime_error {
public:
    // what() holds the channel's debug form, which must never be shown; the translator reads the
    // code and message from the fields instead.
    ChannelError(QString code, QString message)
        : std::runtime_error("PlatformException(" + code.toStdString() + ", " +
                             message.toStdString() + ", null, null)"),
          m_code(std::move(code)),
          m_message(std::move(message)) {}
    QString m_code, m_message;
};

TEST(DescribeError, TranslatedPlatformErrors) {
    // Claims only ChannelError; for any other exception it returns nullopt, and that exception is
    // described as before.
    addErrorTranslator([](const std::exception& e) -> std::optional<ServiceError> {
        if (const auto* channel = dynamic_cast<const ChannelError*>(&e))
            return ServiceError::platform(channel->m_code, channel->m_message);
        return std::nullopt;
    });
    // An empty message falls back to the code.
    EXPECT_EQ(describeError(ChannelError("unsupported", "")), "unsupported");
    EXPECT_EQ(describeError(std::make_exception_ptr(ChannelError("E1", "Picker failed, sorry"))),
              "Picker failed, sorry");
    // Other errors are not affected.
    EXPECT_EQ(describeError(std::runtime_error("Exception: plain")), "plain");
}

TEST(DescribeError, TextForms) {
    // The log form wraps the message in the class name for core errors and puts a "Kind: " prefix
    // before it for the others; what() returns the same text.
    EXPECT_EQ(ServiceError::coreException("m").textForm(), "CoreException(m)");
    EXPECT_EQ(ServiceError::coreFault("m").textForm(), "CoreFault(m)");
    EXPECT_EQ(ServiceError::state("m").textForm(), "Bad state: m");
    EXPECT_EQ(ServiceError::remoteUnavailable("m").textForm(), "RemoteUnavailable: m");
    EXPECT_EQ(QString::fromUtf8(ServiceError::state("m").what()), "Bad state: m");
    // The application's own failures keep their class and words for the log.
    EXPECT_EQ(ServiceError::known(ServiceError::Reason::NoLinkedFile).textForm(),
              "RemoteUnavailable: no vault file connected");
    // Known reasons reuse the store's message constants, so both places keep one wording.
    EXPECT_EQ(ServiceError::known(ServiceError::Reason::LocalCopyDamaged).message(),
              VaultStore::cacheDamagedMessage);
    EXPECT_EQ(ServiceError::known(ServiceError::Reason::StoreInUse).message(),
              VaultStore::inUseMessage);
}

TEST(DescribeError, TheBindingsErrorsByTheirType) {
    // Known by the reply status they stand for, whatever their text.
    const CoreException core(QStringLiteral("entry not found: abc\n\nStack backtrace:\n x"));
    EXPECT_EQ(describeError(core, false), kSomething);
    const auto translated = translateError(core);
    ASSERT_TRUE(translated.has_value());
    EXPECT_EQ(translated->kind(), ServiceError::Kind::CoreException);
    EXPECT_EQ(translateError(CoreFault(QStringLiteral("worker panicked")))->kind(),
              ServiceError::Kind::CoreFault);
    // The same type with IncorrectKey gives the wrong-password sentence; coreErrorCode reads the
    // code from either the exception or an exception_ptr.
    const CoreException wrong(QStringLiteral("incorrect password or key file"),
                              ErrorCode::IncorrectKey);
    EXPECT_EQ(describeError(std::make_exception_ptr(wrong), false), kWrong);
    EXPECT_EQ(translateError(wrong)->coreCode(), ErrorCode::IncorrectKey);
    EXPECT_EQ(coreErrorCode(std::make_exception_ptr(wrong)), ErrorCode::IncorrectKey);
    // A CoreFault carries no code whatever its text, and a null pointer gives nullopt too.
    EXPECT_EQ(coreErrorCode(CoreFault(QStringLiteral("incorrect password"))), std::nullopt);
    EXPECT_EQ(coreErrorCode(std::exception_ptr()), std::nullopt);
}

struct WrongPasswordRow {
    const char* name;
    std::exception_ptr error;
    bool wrong;
};

class IsWrongPasswordRows : public ::testing::TestWithParam<WrongPasswordRow> {};

// Each row is checked in up to three forms: the exception_ptr, the rethrown std::exception, and
// its translation when a translator claims it. All of them must agree.
TEST_P(IsWrongPasswordRows, DecidedByTheCoreCode) {
    const WrongPasswordRow& row = GetParam();
    EXPECT_EQ(isWrongPassword(row.error), row.wrong);
    // A null pointer has nothing to rethrow, so only the first form is checked.
    if (!row.error) return;
    try {
        std::rethrow_exception(row.error);
    } catch (const std::exception& e) {
        EXPECT_EQ(isWrongPassword(e), row.wrong);
        if (auto translated = translateError(e)) {
            EXPECT_EQ(isWrongPassword(*translated), row.wrong);
        }
    }
}

// Wraps any error value in an exception_ptr so the rows can mix exception types.
template <typename E>
std::exception_ptr raised(E error) {
    return std::make_exception_ptr(std::move(error));
}

// In these rows only the IncorrectKey code counts as a wrong password, whether a core exception or
// a ServiceError carries it. Remote and ancestor key codes, other codes, codeless core exceptions,
// faults, bare text forms and state errors do not count.
INSTANTIATE_TEST_SUITE_P(
    Rows, IsWrongPasswordRows,
    ::testing::Values(
        WrongPasswordRow{"CoreIncorrectKey",
                         raised(CoreException(QStringLiteral("incorrect password or key file"),
                                              ErrorCode::IncorrectKey)),
                         true},
        WrongPasswordRow{"ServiceErrorWithTheCode",
                         raised(ServiceError::coreException("x", ErrorCode::IncorrectKey)), true},
        WrongPasswordRow{
            "CoreLocked",
            raised(CoreException(QStringLiteral("vault is locked"), ErrorCode::VaultLocked)),
            false},
        // A synchronised copy that no known password opens is not the typed password's fault.
        WrongPasswordRow{
            "RemoteCopy",
            raised(CoreException(QStringLiteral("remote vault: incorrect password or key file"),
                                 ErrorCode::RemoteIncorrectKey)),
            false},
        WrongPasswordRow{
            "AncestorCopy",
            raised(ServiceError::coreException("ancestor vault: incorrect password or key file",
                                               ErrorCode::AncestorIncorrectKey)),
            false},
        // Texts that the reading of the text took for a wrong password.
        WrongPasswordRow{
            "DamagedFileSayingIncorrectPassword",
            raised(CoreException(QStringLiteral("failed to open KDBX: field "
                                                "'incorrect password hint' is damaged"),
                                 ErrorCode::OpenFailed)),
            false},
        WrongPasswordRow{"CoreWordingWithoutTheCode",
                         raised(CoreException(QStringLiteral("incorrect password or key file"))),
                         false},
        WrongPasswordRow{"FaultSayingIncorrectPassword",
                         raised(CoreFault(QStringLiteral("incorrect password or key file"))),
                         false},
        WrongPasswordRow{
            "TextFormOnly",
            raised(std::runtime_error("CoreException(incorrect password or key file)")), false},
        WrongPasswordRow{"StateError", raised(ServiceError::state("incorrect password given")),
                         false},
        WrongPasswordRow{"Nothing", std::exception_ptr(), false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tessarn::app
