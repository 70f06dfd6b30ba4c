// The generator sheet's controller: what reaches the editor, the slider's steps and the rule
// that one class always stays on.
#include <gtest/gtest.h>
#include <QSignalSpy>

#include "widgets/password_generator_controller.h"

namespace tessarn::app {
namespace {

// Returns one letter for each class found in the password, always in the order l, u, d, s, using
// the service's own alphabets. For example, "a1" gives "ld".
QString classesOf(const QString& password) {
    QString found;
    auto has = [&](const char16_t* alphabet) {
        const QString letters = QString::fromUtf16(alphabet);
        return std::any_of(password.begin(), password.end(),
                           [&](QChar c) { return letters.contains(c); });
    };
    if (has(alphabets::lower)) found += 'l';
    if (has(alphabets::upper)) found += 'u';
    if (has(alphabets::digits)) found += 'd';
    if (has(alphabets::symbols)) found += 's';
    return found;
}

TEST(GeneratorSheet, OpeningShowsTheEditorsPasswordAndSendsNothing) {
    PasswordGeneratorController ctrl;
    QSignalSpy generated(&ctrl, &PasswordGeneratorController::generated);
    ctrl.setInitial("");
    // Opening shows the initial text as current and sends nothing to the editor. The defaults are
    // length 20 with all four classes on.
    EXPECT_EQ(ctrl.current(), "");
    EXPECT_EQ(ctrl.length(), 20);
    EXPECT_TRUE(ctrl.lower() && ctrl.upper() && ctrl.digits() && ctrl.symbols());
    EXPECT_EQ(generated.count(), 0);

    ctrl.regenerate();
    ASSERT_EQ(generated.count(), 1);
    // Each regenerate sends exactly one generated signal with the same text that current shows,
    // and with the defaults all four classes appear.
    EXPECT_EQ(generated[0][0].toString(), ctrl.current());
    EXPECT_EQ(ctrl.current().size(), 20);
    EXPECT_EQ(classesOf(ctrl.current()), "luds");
}

TEST(GeneratorSheet, EverySliderValueWritesAPasswordOfThatLength) {
    PasswordGeneratorController ctrl;
    ctrl.setInitial("old");
    QSignalSpy generated(&ctrl, &PasswordGeneratorController::generated);
    // Reported values are rounded to the nearest whole number: 10.4 becomes 10 and 63.6 becomes
    // 64. Every value, changed or not, sends one new password of that length.
    const std::pair<double, int> values[] = {{8, 8}, {10.4, 10}, {63.6, 64}, {32, 32}};
    for (const auto& [reported, length] : values) {
        SCOPED_TRACE(reported);
        const int before = generated.count();
        ctrl.setLengthValue(reported);
        EXPECT_EQ(ctrl.length(), length);
        ASSERT_EQ(generated.count(), before + 1);
        EXPECT_EQ(generated.last()[0].toString().size(), length);
    }
}

TEST(GeneratorSheet, TheLastClassCannotBeTurnedOff) {
    PasswordGeneratorController ctrl;
    QSignalSpy generated(&ctrl, &PasswordGeneratorController::generated);
    ctrl.setLower(false);
    ctrl.setUpper(false);
    ctrl.setDigits(false);
    // Each accepted switch change sends a new password, so three changes give three signals. The
    // refused change to symbols sends none and leaves symbols on.
    EXPECT_EQ(generated.count(), 3);
    EXPECT_EQ(classesOf(ctrl.current()), "s");
    ctrl.setSymbols(false);
    EXPECT_TRUE(ctrl.symbols());
    EXPECT_EQ(generated.count(), 3);
    // Turning a class back on regenerates at once, and the new password uses both digits and
    // symbols.
    ctrl.setDigits(true);
    EXPECT_EQ(classesOf(ctrl.current()), "ds");
}

// Options belong to each controller, so a new controller starts from GenerateOptions{} whatever
// another one changed.
TEST(GeneratorSheet, EachOpeningStartsFromTheDefaults) {
    PasswordGeneratorController first;
    first.setLengthValue(40);
    first.setSymbols(false);
    PasswordGeneratorController second;
    EXPECT_EQ(second.options(), GenerateOptions{});
}

}  // namespace
}  // namespace tessarn::app
