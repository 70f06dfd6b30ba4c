#include <gtest/gtest.h>
#include <stdexcept>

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
        DescribeRow{"CoreWrongPassword",
                    ServiceError::coreException("incorrect password or key file"), kWrong},
        DescribeRow{"RemoteWithUnknownPassword",
                    ServiceError::coreException("remote vault: incorrect password or key file"),
                    remoteVaultUnknownPasswordText},
        DescribeRow{"AncestorWithUnknownPassword",
                    ServiceError::coreException("ancestor vault: incorrect password or key file"),
                    ancestorVaultUnknownPasswordText},
        DescribeRow{"CoreLocked", ServiceError::coreException("vault is locked"),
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
        DescribeRow{"StateWrongPassword", ServiceError::state("incorrect password given"), kWrong},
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
    EXPECT_EQ(describeError(std::make_exception_ptr(
                  std::runtime_error("CoreException(incorrect password or key file)"))),
              "Wrong master password — try again");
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

TEST(IsWrongPassword, MatchesTheCoreWording) {
    EXPECT_TRUE(isWrongPassword(QStringLiteral("incorrect password or key file")));
    EXPECT_TRUE(isWrongPassword(ServiceError::coreException("incorrect password or key file")));
    EXPECT_FALSE(isWrongPassword(QStringLiteral("Incorrect Password")));
    EXPECT_FALSE(isWrongPassword(ServiceError::coreException("vault is locked")));
    // The bridge's error classes, seen as plain exceptions.
    EXPECT_TRUE(
        isWrongPassword(std::runtime_error("CoreException(incorrect password or key file)")));
    EXPECT_FALSE(isWrongPassword(std::runtime_error("CoreException(vault is locked)")));
    // A synchronised copy that no known password opens is not the typed password's fault.
    EXPECT_FALSE(isWrongPassword(
        std::runtime_error("CoreException(remote vault: incorrect password or key file)")));
}

}  // namespace
}  // namespace tessarn::app
