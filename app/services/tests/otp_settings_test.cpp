/*
 * Checks that unsupportedOtpSettings reports OTP settings outside the supported range instead of
 * quietly replacing them, for both otpauth links and key=value text. Each row gives input text and
 * the exact English report it must produce, or an empty string when the settings are accepted as
 * written. The same input is also checked under the Spanish localization. The test only requires
 * that the Spanish text is present and differs from the English, not what it says.
 */
#include <gtest/gtest.h>

#include "l10n/app_localizations.h"
#include "services/otp_settings.h"

namespace tessarn::app {
namespace {

// One case: a test name, the text handed to unsupportedOtpSettings, and the expected English
// report.
struct OtpSettingsRow {
    const char* name;
    const char* text;
    // The English report, or empty when the settings are honoured as written.
    const char* english;
};

// Runs ReportedNotReplaced once for each OtpSettingsRow listed below.
class UnsupportedOtpSettingsRows : public ::testing::TestWithParam<OtpSettingsRow> {};

TEST_P(UnsupportedOtpSettingsRows, ReportedNotReplaced) {
    const OtpSettingsRow& row = GetParam();
    const auto english = unsupportedOtpSettings(QString::fromUtf8(row.text));
    // English is set back before any assertion runs, so an ASSERT that returns early cannot leave
    // Spanish active for later tests.
    AppLocalizations::setCurrent(AppLocalizationsEs());
    const auto spanish = unsupportedOtpSettings(QString::fromUtf8(row.text));
    AppLocalizations::setCurrent(AppLocalizationsEn());
    if (*row.english == '\0') {
        // The streamed message is only built when the expectation fails, which is exactly when a
        // value exists to print.
        EXPECT_FALSE(english.has_value()) << english->toStdString();
        EXPECT_FALSE(spanish.has_value());
        return;
    }
    ASSERT_TRUE(english.has_value());
    EXPECT_EQ(*english, QString::fromUtf8(row.english));
    ASSERT_TRUE(spanish.has_value());
    // Only that the Spanish report differs is checked, which shows the report is localized without
    // fixing its wording.
    EXPECT_NE(*spanish, *english);
}

// Shared by three rows: the lower-case link, the upper-case link and the key=value form with
// size=12.
const char* const kTwelveDigits =
    "This code asks for 12 digits, which Tessarn does not support (6 to 9 digits). Check the link "
    "or the code's settings.";
const char* const kPeriodZero =
    "This code's period of 0 seconds is not valid (it must be at least 1 second). Check the link "
    "or the code's settings.";

// Test names come from each row's name field, so names use only letters and digits as gtest
// requires. UpperCaseNameAndScheme shows the scheme and parameter names match without regard to
// case. KeyValueSize and KeyValueStep show that size and step play the roles of digits and period.
// DigitsNotANumber echoes the raw value into the message. NineDigitsPlusSign shows a
// percent-encoded "+9" and a 1-second period are both accepted.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnsupportedOtpSettingsRows,
    ::testing::Values(
        OtpSettingsRow{"TwelveDigits", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV&digits=12",
                       kTwelveDigits},
        OtpSettingsRow{"PeriodZero", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV&period=0",
                       kPeriodZero},
        OtpSettingsRow{"UpperCaseNameAndScheme",
                       "OTPAUTH://totp/A?secret=JBFHX9CSUMMI2IFV&DIGITS=12", kTwelveDigits},
        OtpSettingsRow{"FiveDigits", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV&digits=5",
                       "This code asks for 5 digits, which Tessarn does not support (6 to 9 "
                       "digits). Check the link or the code's settings."},
        OtpSettingsRow{"DigitsNotANumber", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV&digits=six",
                       "This code asks for six digits, which Tessarn does not support (6 to 9 "
                       "digits). Check the link or the code's settings."},
        OtpSettingsRow{"KeyValueSize", "key=JBFHX9CSUMMI2IFV&size=12&step=30", kTwelveDigits},
        OtpSettingsRow{"KeyValueStep", "key=JBFHX9CSUMMI2IFV&step=0", kPeriodZero},
        OtpSettingsRow{"SixDigitsThirtySeconds",
                       "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV&digits=6&period=30", ""},
        OtpSettingsRow{"NineDigitsPlusSign",
                       "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV&digits=%2B9&period=1", ""},
        OtpSettingsRow{"NoSettings", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV", ""},
        OtpSettingsRow{"PlainSecret", "JBFHX9CSUMMI2IFV", ""}, OtpSettingsRow{"Empty", "", ""},
        // A parameter only looks like one in the label.
        OtpSettingsRow{"DigitsInTheLabel", "otpauth://totp/digits=12?secret=JBFHX9CSUMMI2IFV", ""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tessarn::app
