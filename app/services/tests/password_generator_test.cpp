/*
 * Checks the password generator and the master-password policy. It pins the four alphabets and the
 * default options, then runs repeated draws for several option sets to check the clamped length,
 * the allowed characters and the presence of every enabled class. Scripted random sources check
 * how uniformBelow rejects biased values, and many real draws check that pick reaches the whole
 * alphabet and that shuffling moves the guaranteed characters. The MasterPasswordPolicy messages
 * are checked in English and Spanish, and English is restored afterwards.
 */
#include <gtest/gtest.h>
#include <QSet>
#include <deque>

#include "l10n/app_localizations.h"
#include "services/password_generator.h"
#include "services/service_error.h"

namespace tessarn::app {
namespace {

const QString kLower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString kUpper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString kDigits = QStringLiteral("0123456789");
const QString kSymbols = QStringLiteral("!@#$%^&*()-_=+[]{};:,.<>?/");

// Counts how many characters of the password occur in the alphabet. For example, "a1b" against
// kDigits gives 1. The tests only compare the count against 1.
int countIn(const QString& password, const QString& alphabet) {
    int n = 0;
    for (QChar c : password) n += alphabet.contains(c) ? 1 : 0;
    return n;
}

TEST(PasswordGenerator, TheAlphabetsAreTheDocumentedOnes) {
    EXPECT_EQ(QStringView(alphabets::lower), kLower);
    EXPECT_EQ(QStringView(alphabets::upper), kUpper);
    EXPECT_EQ(QStringView(alphabets::digits), kDigits);
    EXPECT_EQ(QStringView(alphabets::symbols), kSymbols);
    // Twenty-six symbols; PicksEveryCharacterOfTheAlphabet relies on this count when it expects 26
    // distinct picks.
    EXPECT_EQ(kSymbols.size(), 26);
}

TEST(PasswordGenerator, DefaultsAndCopyWith) {
    const GenerateOptions defaults;
    EXPECT_EQ(defaults.length, 20);
    EXPECT_TRUE(defaults.lower && defaults.upper && defaults.digits && defaults.symbols);
    // copyWith takes only the fields given and keeps the rest from the original, so {} returns an
    // equal copy.
    const GenerateOptions changed = defaults.copyWith({.length = 7, .symbols = false});
    // Field order is length, lower, upper, digits, symbols; the rows below use the same order.
    EXPECT_EQ(changed, (GenerateOptions{7, true, true, true, false}));
    EXPECT_EQ(changed.copyWith({}), changed);
}

// expectedLength is the length after clamping. allowed is the union of the enabled alphabets, and
// each entry of required must occur at least once.
struct LengthRow {
    const char* name;
    GenerateOptions options;
    int expectedLength;
    QString allowed;
    std::vector<QString> required;  // every class that must appear at least once
};

class GeneratorRows : public ::testing::TestWithParam<LengthRow> {};

TEST_P(GeneratorRows, LengthAndClasses) {
    const LengthRow& row = GetParam();
    // Many draws, so that a class that is only sometimes present would show.
    for (int i = 0; i < 200; ++i) {
        const QString password = generatePassword(row.options);
        ASSERT_EQ(password.size(), row.expectedLength) << password.toStdString();
        // Every character must come from an enabled alphabet.
        for (QChar c : password) ASSERT_TRUE(row.allowed.contains(c)) << password.toStdString();
        for (const QString& cls : row.required)
            ASSERT_GE(countIn(password, cls), 1) << password.toStdString();
    }
}

// The rows show length is clamped to the range 4 to 128. The minimum of 4 holds even with one
// class enabled (NegativeLength) and is not the number of classes. 500 is cut to 128, and 128
// itself is kept.
INSTANTIATE_TEST_SUITE_P(
    Rows, GeneratorRows,
    ::testing::Values(
        LengthRow{"ShortLengthGrowsToFourOnePerClass",
                  {2, true, true, true, true},
                  4,
                  kLower + kUpper + kDigits + kSymbols,
                  {kLower, kUpper, kDigits, kSymbols}},
        LengthRow{"NegativeLength", {-5, true, false, false, false}, 4, kLower, {kLower}},
        LengthRow{"LongLengthIsCutTo128",
                  {500, true, true, true, true},
                  128,
                  kLower + kUpper + kDigits + kSymbols,
                  {kLower, kUpper, kDigits, kSymbols}},
        LengthRow{"Exactly128", {128, false, true, false, false}, 128, kUpper, {kUpper}},
        LengthRow{"OnlyDigits", {6, false, false, true, false}, 6, kDigits, {kDigits}},
        LengthRow{"DefaultHasEveryClass",
                  GenerateOptions{},
                  20,
                  kLower + kUpper + kDigits + kSymbols,
                  {kLower, kUpper, kDigits, kSymbols}},
        LengthRow{"SymbolsAndLower",
                  {10, true, false, false, true},
                  10,
                  kLower + kSymbols,
                  {kLower, kSymbols}}),
    [](const auto& row) { return std::string(row.param.name); });

// With every class disabled no alphabet is left to draw from, so generatePassword throws an
// Argument error with this exact message instead of returning.
TEST(PasswordGenerator, NoClassIsAnArgumentError) {
    try {
        generatePassword(GenerateOptions{20, false, false, false, false});
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::Argument);
        EXPECT_EQ(e.message(), "generatePassword: at least one class must be enabled");
    }
}

TEST(PasswordGenerator, UniformBelowRejectsTheBiasedTopOfTheRange) {
    // For n = 26, 2^32 mod 26 = 22: the 22 largest values are rejected, the next one is used.
    std::deque<quint32> values = {0xFFFFFFFFu, 0xFFFFFFFFu - 21, 0xFFFFFFFFu - 22};
    int draws = 0;
    // Hands out the queued values in order and counts each call, so the test can see how many
    // draws uniformBelow made.
    const RandomSource scripted = [&] {
        ++draws;
        const quint32 v = values.front();
        values.pop_front();
        return v;
    };
    // (2^32 − 23) mod 26 = (22 − 23) mod 26 = 25. The first accepted value therefore lands on the
    // highest residue, which is where the rejected values would have added bias.
    EXPECT_EQ(uniformBelow(26, scripted), (0xFFFFFFFFu - 22) % 26);
    EXPECT_EQ(draws, 3);
    // A power of two rejects nothing.
    values = {0xFFFFFFFFu};
    draws = 0;
    // 2^32 mod 16 = 0, so 0xFFFFFFFF is accepted on the first draw, and 0xFFFFFFFF mod 16 = 15.
    EXPECT_EQ(uniformBelow(16, scripted), 15u);
    EXPECT_EQ(draws, 1);
    // n = 1 has only one answer, 0. The single scripted value was already used by the call above.
    EXPECT_EQ(uniformBelow(1, scripted), 0u);
}

TEST(PasswordGenerator, PicksEveryCharacterOfTheAlphabet) {
    // Catches an off-by-one that would never produce the last character.
    QSet<QChar> seen;
    // The system source, so this test exercises pick with real randomness rather than a script.
    const RandomSource random = systemRandomSource();
    for (int i = 0; i < 5000; ++i) seen.insert(pick(kSymbols, random));
    EXPECT_EQ(seen.size(), 26);
}

TEST(PasswordGenerator, ShufflePlacesTheGuaranteedCharactersAnywhere) {
    // With only digits and symbols at length 4, the symbol must not always sit at index 1.
    QSet<int> symbolPositions;
    for (int i = 0; i < 300; ++i) {
        // Length 4 with digits and symbols enabled.
        const QString p = generatePassword({4, false, false, true, true});
        for (int k = 0; k < p.size(); ++k)
            if (kSymbols.contains(p[k])) symbolPositions.insert(k);
    }
    // All four positions must turn up as places where a symbol was seen.
    EXPECT_EQ(symbolPositions.size(), 4);
}

// validate returns nullopt when the pair is acceptable and a message otherwise. An empty password
// is reported before a mismatch, even when the confirmation is not empty. Matching is exact, so
// case and trailing spaces count. A single character is long enough.
TEST(MasterPasswordPolicy, Texts) {
    struct Row {
        const char* name;
        QString password;
        QString confirm;
        std::optional<QString> expected;
    };
    const std::vector<Row> rows = {
        {"both empty", "", "", QStringLiteral("Enter a master password")},
        {"empty password, some confirmation", "", "x", QStringLiteral("Enter a master password")},
        {"case differs", "Secret", "secret", QStringLiteral("Passwords don't match")},
        {"trailing space differs", "secret ", "secret", QStringLiteral("Passwords don't match")},
        {"equal", "secret", "secret", std::nullopt},
        {"one character is enough", "x", "x", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MasterPasswordPolicy::validate(row.password, row.confirm), row.expected);
    }
    // In Spanish the same checks speak Spanish.
    AppLocalizations::setCurrent(AppLocalizationsEs());
    EXPECT_EQ(MasterPasswordPolicy::validate("", ""),
              QStringLiteral("Introduce una contraseña maestra"));
    EXPECT_EQ(MasterPasswordPolicy::validate("a", "b"),
              QStringLiteral("Las contraseñas no coinciden"));
    // These are EXPECTs, not ASSERTs, so this line always runs and later tests start in English.
    AppLocalizations::setCurrent(AppLocalizationsEn());
}

}  // namespace
}  // namespace tessarn::app
