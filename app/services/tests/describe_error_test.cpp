#include <gtest/gtest.h>
#include <stdexcept>

#include "bridge/errors.h"
#include "services/service_error.h"
#include "test_support.h"

namespace tessarn::app {
namespace {

struct DescribeRow {
    const char* name;
    ServiceError error;
    QString expected;
};

class DescribeErrorRows : public ::testing::TestWithParam<DescribeRow> {};

TEST_P(DescribeErrorRows, OneLinePerError) {
    const DescribeRow& row = GetParam();
    EXPECT_EQ(describeError(row.error), row.expected) << row.error.textForm().toStdString();
    // The same through the forms in which screens catch errors.
    EXPECT_EQ(describeError(std::make_exception_ptr(row.error)), row.expected);
    EXPECT_FALSE(describeError(row.error).contains(u'\n'));
}

const QString kWrong = QStringLiteral("Wrong master password — try again");
const QString kAadsts = QStringLiteral(
    "Microsoft sign-in failed — Tessarn works with personal Microsoft accounts (work and school "
    "accounts are not supported)");

INSTANTIATE_TEST_SUITE_P(
    Rows, DescribeErrorRows,
    ::testing::Values(
        DescribeRow{"PlatformMessage", ServiceError::platform("OtherError", "keyring locked"),
                    "keyring locked"},
        DescribeRow{"PlatformCodeWithoutMessage", ServiceError::platform("X", ""), "X"},
        DescribeRow{"SessionExpired", ServiceError::remoteSessionExpired(),
                    "OneDrive session expired — reconnect"},
        DescribeRow{"RemoteUnavailable", ServiceError::remoteUnavailable("no vault file connected"),
                    "no vault file connected"},
        DescribeRow{"RemoteChanged", ServiceError::remoteChanged(),
                    "OneDrive: the file changed since last read"},
        DescribeRow{
            "CoreWrongPassword",
            ServiceError::coreException("incorrect password or key file", ErrorCode::IncorrectKey),
            kWrong},
        DescribeRow{"RemoteWithUnknownPassword",
                    ServiceError::coreException("remote vault: incorrect password or key file",
                                                ErrorCode::RemoteIncorrectKey),
                    remoteVaultUnknownPasswordText},
        DescribeRow{"AncestorWithUnknownPassword",
                    ServiceError::coreException("ancestor vault: incorrect password or key file",
                                                ErrorCode::AncestorIncorrectKey),
                    ancestorVaultUnknownPasswordText},
        // The code decides, not the text: these messages fooled the reading of the text.
        DescribeRow{"DamagedFileWhoseTextSaysIncorrectPassword",
                    ServiceError::coreException(
                        "failed to open KDBX: field 'incorrect password hint' is damaged",
                        ErrorCode::OpenFailed),
                    "failed to open KDBX: field 'incorrect password hint' is damaged"},
        DescribeRow{
            "ImportQuotingTheWording",
            ServiceError::coreException("import parse error: row 2: incorrect password or key file",
                                        ErrorCode::ImportParse),
            "import parse error: row 2: incorrect password or key file"},
        DescribeRow{"RemoteWordingWithoutItsCode",
                    ServiceError::coreException("remote vault: incorrect password or key file"),
                    "remote vault: incorrect password or key file"},
        DescribeRow{"CoreTextWithAadsts",
                    ServiceError::coreException("import parse error: AADSTS50020 in a note",
                                                ErrorCode::ImportParse),
                    "import parse error: AADSTS50020 in a note"},
        DescribeRow{"WrongPasswordWhateverTheText",
                    ServiceError::coreException("key check failed", ErrorCode::IncorrectKey),
                    kWrong},
        DescribeRow{"UnknownCodeShowsTheText",
                    ServiceError::coreException("a newer failure", errorCodeFromWire(9999)),
                    "a newer failure"},
        DescribeRow{"CoreLocked",
                    ServiceError::coreException("vault is locked", ErrorCode::VaultLocked),
                    "vault is locked"},
        DescribeRow{"CoreMessageWithBacktrace",
                    ServiceError::coreException(
                        "  entry not found: abc  \n\nStack backtrace:\n   0: frame"),
                    "entry not found: abc"},
        DescribeRow{"CoreMessageCutAtParenthesis",
                    ServiceError::coreException("bad header (version 5) found"),
                    "bad header (version 5"},
        DescribeRow{"CoreFaultIsOneLine",
                    ServiceError::coreFault(
                        "session lock poisoned\n\nStack backtrace:\n   0: tessarn::bridge::x\n"),
                    "session lock poisoned"},
        DescribeRow{
            "StateError",
            ServiceError::state("vault file is unreadable (offline?) and there is no local cache"),
            "vault file is unreadable (offline?) and there is no local cache"},
        DescribeRow{"PlainException", ServiceError::other("something odd"), "something odd"},
        // Not the core's error: its wording is not read for a wrong password.
        DescribeRow{"StateSayingIncorrectPassword", ServiceError::state("incorrect password given"),
                    "incorrect password given"},
        DescribeRow{"Aadsts", ServiceError::other("AADSTS50020: user account not allowed"),
                    kAadsts},
        DescribeRow{"ArgumentKeepsItsPrefix", ServiceError::argument("bad length"),
                    "Invalid argument(s): bad length"},
        DescribeRow{"FileSystem", ServiceError::fileSystem("Cannot open file", "/home/a/v.kdbx", 2),
                    "FileSystemException: Cannot open file, path = '/home/a/v.kdbx' (OS Error: "
                    "No such file or directory, errno = 2)"},
        DescribeRow{"EmptyText", ServiceError::other(""), ""},
        DescribeRow{"MultiLineOtherText", ServiceError::other("first\nsecond"), "first"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DescribeError, ForeignExceptionsUseTheirText) {
    EXPECT_EQ(describeError(std::runtime_error("Exception: disk full")), "disk full");
    EXPECT_EQ(describeError(std::runtime_error("Bad state: Bad state: twice")), "Bad state: twice");
    // The prefix is the colon and one space; whatever follows it stays.
    EXPECT_EQ(describeError(std::runtime_error("Exception:  two spaces")), " two spaces");
    EXPECT_EQ(describeError(std::runtime_error("Exception:no space")), "Exception:no space");
    EXPECT_EQ(describeError(std::runtime_error("x Exception: not at the start")),
              "x Exception: not at the start");
    // A CoreException form anywhere in the text is read out; only the first one counts.
    EXPECT_EQ(describeError(std::runtime_error(
                  "wrapped: CoreException(vault is locked) and CoreException(other)")),
              "vault is locked");
    EXPECT_EQ(describeError(std::exception_ptr()), "");
    // The bridge's own error classes print the same text forms.
    EXPECT_EQ(
        describeError(std::runtime_error("CoreFault(worker panicked\n\nStack backtrace:\n 0: x)")),
        "worker panicked");
    // A text form carries no code: its message is shown as it is, never taken as a wrong
    // password, and a Microsoft error number in it is the core's text, not a sign-in failure.
    EXPECT_EQ(describeError(std::make_exception_ptr(
                  std::runtime_error("CoreException(incorrect password or key file)"))),
              "incorrect password or key file");
    EXPECT_EQ(describeError(std::runtime_error("CoreException(AADSTS50020 quoted)")),
              "AADSTS50020 quoted");
}

// Stands for the platform channels' exception, whose text form is not what the user sees.
class ChannelError : public std::runtime_error {
public:
    ChannelError(QString code, QString message)
        : std::runtime_error("PlatformException(" + code.toStdString() + ", " +
                             message.toStdString() + ", null, null)"),
          m_code(std::move(code)),
          m_message(std::move(message)) {}
    QString m_code, m_message;
};

TEST(DescribeError, TranslatedPlatformErrors) {
    addErrorTranslator([](const std::exception& e) -> std::optional<ServiceError> {
        if (const auto* channel = dynamic_cast<const ChannelError*>(&e))
            return ServiceError::platform(channel->m_code, channel->m_message);
        return std::nullopt;
    });
    EXPECT_EQ(describeError(ChannelError("unsupported", "")), "unsupported");
    EXPECT_EQ(describeError(std::make_exception_ptr(ChannelError("E1", "Picker failed, sorry"))),
              "Picker failed, sorry");
    // Other errors are not affected.
    EXPECT_EQ(describeError(std::runtime_error("Exception: plain")), "plain");
}

TEST(DescribeError, TextForms) {
    EXPECT_EQ(ServiceError::coreException("m").textForm(), "CoreException(m)");
    EXPECT_EQ(ServiceError::coreFault("m").textForm(), "CoreFault(m)");
    EXPECT_EQ(ServiceError::state("m").textForm(), "Bad state: m");
    EXPECT_EQ(ServiceError::remoteUnavailable("m").textForm(), "RemoteUnavailable: m");
    EXPECT_EQ(QString::fromUtf8(ServiceError::state("m").what()), "Bad state: m");
}

TEST(DescribeError, TheBindingsErrorsByTheirType) {
    // Known by the reply status they stand for, whatever their text.
    const CoreException core(QStringLiteral("entry not found: abc\n\nStack backtrace:\n x"));
    EXPECT_EQ(describeError(core), "entry not found: abc");
    const auto translated = translateError(core);
    ASSERT_TRUE(translated.has_value());
    EXPECT_EQ(translated->kind(), ServiceError::Kind::CoreException);
    EXPECT_EQ(translateError(CoreFault(QStringLiteral("worker panicked")))->kind(),
              ServiceError::Kind::CoreFault);
    const CoreException wrong(QStringLiteral("incorrect password or key file"),
                              ErrorCode::IncorrectKey);
    EXPECT_EQ(describeError(std::make_exception_ptr(wrong)), "Wrong master password — try again");
    EXPECT_EQ(translateError(wrong)->coreCode(), ErrorCode::IncorrectKey);
    EXPECT_EQ(coreErrorCode(std::make_exception_ptr(wrong)), ErrorCode::IncorrectKey);
    EXPECT_EQ(coreErrorCode(CoreFault(QStringLiteral("incorrect password"))), std::nullopt);
    EXPECT_EQ(coreErrorCode(std::exception_ptr()), std::nullopt);
}

struct WrongPasswordRow {
    const char* name;
    std::exception_ptr error;
    bool wrong;
};

class IsWrongPasswordRows : public ::testing::TestWithParam<WrongPasswordRow> {};

TEST_P(IsWrongPasswordRows, DecidedByTheCoreCode) {
    const WrongPasswordRow& row = GetParam();
    EXPECT_EQ(isWrongPassword(row.error), row.wrong);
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

template <typename E>
std::exception_ptr raised(E error) {
    return std::make_exception_ptr(std::move(error));
}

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
