// What a browser asks of the user: one question at a time, in order; a name that is empty or
// taken is refused; a lock denies whatever is still open; the site question's text; the passkey
// question waits behind the others and takes only an account it offered, as does the Auto-Type
// question, which names the window the keys would go to.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "widgets/browser_prompts.h"

namespace tessarn::app {
namespace {

using browser::Access;

// The two name questions are shown before the site question, even though the second name question
// was asked after it. Each answer goes only to the question on show.
TEST(BrowserPrompts_, QuestionsWaitInOrderAndNamesAreChecked) {
    BrowserPrompts prompts;
    auto first = prompts.askAssociate({QStringLiteral("Browser")});
    auto site = prompts.askAccess(QStringLiteral("Work"), QStringLiteral("example.com"),
                                  {QStringLiteral("Example")});
    auto second = prompts.askAssociate({});

    // The name dialog first, with a free name suggested; the site waits behind it.
    EXPECT_EQ(prompts.question(), QStringLiteral("associate"));
    // "Browser" is among the names passed to the first ask, so the suggested name gets the suffix
    // " 2".
    EXPECT_EQ(prompts.suggestedName(), QStringLiteral("Browser 2"));
    EXPECT_EQ(prompts.host(), QString());
    // An answer to a question that is not on show is dropped. The site future stays open.
    prompts.answerAccess(BrowserPrompts::AllowAlways);  // not the shown question: ignored
    EXPECT_FALSE(site.isFinished());

    // A name of only spaces and a name that is already taken are both refused: nameError is set
    // and the question stays open.
    for (const QString& refused : {QStringLiteral("  "), QStringLiteral("Browser")}) {
        prompts.allow(refused);
        EXPECT_FALSE(prompts.nameError().isEmpty()) << refused.toStdString();
        EXPECT_FALSE(first.isFinished()) << refused.toStdString();
    }
    // The name is trimmed before it is checked and returned, so " Work " is accepted as "Work" and
    // the error clears.
    prompts.allow(QStringLiteral(" Work "));
    ASSERT_TRUE(first.isFinished());
    EXPECT_EQ(first.result(), std::optional<QString>(QStringLiteral("Work")));
    EXPECT_TRUE(prompts.nameError().isEmpty());

    EXPECT_EQ(prompts.question(), QStringLiteral("associate"));
    // Denying a name question finishes it with nullopt, not with an empty name.
    prompts.deny();
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(second.result(), std::nullopt);

    EXPECT_EQ(prompts.question(), QStringLiteral("access"));
    EXPECT_EQ(prompts.host(), QStringLiteral("example.com"));
    // Once the last question is answered, question() is empty and the sheet has nothing left to
    // show.
    prompts.answerAccess(BrowserPrompts::AllowAlways);
    ASSERT_TRUE(site.isFinished());
    EXPECT_EQ(site.result(), Access::allowAlways);
    EXPECT_EQ(prompts.question(), QString());
}

// A lock finishes every question, including those still waiting behind the one on show. Name
// questions get nullopt and site questions get deny.
TEST(BrowserPrompts_, ALockDeniesEveryOpenQuestion) {
    BrowserPrompts prompts;
    auto name = prompts.askAssociate({});
    auto once = prompts.askAccess(QStringLiteral("Work"), QStringLiteral("a.test"), {});
    auto other = prompts.askAccess(QStringLiteral("Work"), QStringLiteral("b.test"), {});
    prompts.vaultLocked();
    ASSERT_TRUE(name.isFinished() && once.isFinished() && other.isFinished());
    EXPECT_EQ(name.result(), std::nullopt);
    EXPECT_EQ(once.result(), Access::deny);
    EXPECT_EQ(other.result(), Access::deny);
    EXPECT_EQ(prompts.question(), QString());
}

TEST(BrowserPrompts_, SiteQuestionNamesTheLoginsAsTheyAre) {
    const struct {
        QStringList titles;
        QString message;
    } cases[] = {
        {{QStringLiteral("Example")}, QStringLiteral("Work asks for 1 login: Example.")},
        {{QStringLiteral("A"), QStringLiteral("B")},
         QStringLiteral("Work asks for 2 logins: A, B.")},
        // A title is text, never a place for the other values.
        {{QStringLiteral("50% off %1"), QStringLiteral("%2")},
         QStringLiteral("Work asks for 2 logins: 50% off %1, %2.")},
    };
    // Each case uses fresh prompts, so the site question is the one on show. The message puts the
    // count before the titles, uses the singular for one login and the plural otherwise, and joins
    // the titles with ", ". Placeholders such as "%1" inside a title are kept as literal text.
    for (const auto& c : cases) {
        BrowserPrompts prompts;
        auto answer = prompts.askAccess(QStringLiteral("Work"), QStringLiteral("x.test"), c.titles);
        EXPECT_EQ(prompts.accessMessage(), c.message);
        prompts.answerAccess(BrowserPrompts::AllowOnce);
        ASSERT_TRUE(answer.isFinished());
        EXPECT_EQ(answer.result(), Access::allowOnce);
    }
}

TEST(BrowserPrompts_, PasskeyQuestionsWaitTheirTurnAndTakeOnlyAnOfferedAccount) {
    BrowserPrompts prompts;
    // Three questions are asked but only two attention requests arrive, so here they come from the
    // two passkey asks and not from the site question.
    QSignalSpy attention(&prompts, &BrowserPrompts::attentionRequested);
    auto site = prompts.askAccess(QStringLiteral("Work"), QStringLiteral("a.test"), {});
    auto save = prompts.askPasskey(browser::PasskeyQuestion{
        true, QStringLiteral("Work"), QStringLiteral("example.com"), {QStringLiteral("alice")}});
    auto sign = prompts.askPasskey(
        browser::PasskeyQuestion{false,
                                 QStringLiteral("Work"),
                                 QStringLiteral("example.com"),
                                 {QStringLiteral("alice"), QStringLiteral("bob")}});
    EXPECT_EQ(attention.count(), 2);

    // Behind the site question: nothing of it shows, and no answer reaches it.
    EXPECT_EQ(prompts.question(), QStringLiteral("access"));
    // While the site question is on show, the passkey texts are empty and confirmPasskey does not
    // reach the waiting passkey question.
    EXPECT_EQ(prompts.passkeyTitle(), QString());
    prompts.confirmPasskey(0);
    EXPECT_FALSE(save.isFinished());
    prompts.answerAccess(BrowserPrompts::AllowOnce);

    EXPECT_EQ(prompts.question(), QStringLiteral("passkey"));
    // The first field of PasskeyQuestion chooses between saving (true) and signing in (false), and
    // that choice sets the title and the message.
    EXPECT_TRUE(prompts.passkeyRegistering());
    EXPECT_EQ(prompts.passkeyTitle(), QStringLiteral("Save a passkey for example.com?"));
    EXPECT_EQ(prompts.passkeyMessage(),
              QStringLiteral("Work asks to create a passkey for alice. It is kept in this vault."));
    // The saving question offers one account, so index 1 is out of range and is ignored; the
    // future stays open.
    prompts.confirmPasskey(1);  // no such account
    EXPECT_FALSE(save.isFinished());
    prompts.confirmPasskey(0);
    ASSERT_TRUE(save.isFinished());
    EXPECT_EQ(save.result(), 0);

    EXPECT_FALSE(prompts.passkeyRegistering());
    EXPECT_EQ(prompts.passkeyTitle(), QStringLiteral("Sign in to example.com with a passkey?"));
    EXPECT_EQ(prompts.passkeyMessage(),
              QStringLiteral("Work asks to sign in. Choose the account:"));
    EXPECT_EQ(prompts.passkeyAccounts(),
              (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
    // A sign-in question that offers several accounts asks the user to choose. The answer is the
    // index of the chosen account in the list that was offered.
    prompts.confirmPasskey(1);
    ASSERT_TRUE(sign.isFinished());
    EXPECT_EQ(sign.result(), 1);
    EXPECT_EQ(prompts.question(), QString());

    // Cancel, and a lock, answer -1.
    auto cancelled = prompts.askPasskey(browser::PasskeyQuestion{
        false, QStringLiteral("Work"), QStringLiteral("example.com"), {QStringLiteral("alice")}});
    // When only one account is offered, the message names it instead of asking the user to choose.
    EXPECT_EQ(prompts.passkeyMessage(), QStringLiteral("Work asks to sign in as alice."));
    // Cancelling and locking both finish a passkey question with -1, never with an index.
    prompts.cancelPasskey();
    ASSERT_TRUE(cancelled.isFinished());
    EXPECT_EQ(cancelled.result(), -1);
    auto locked = prompts.askPasskey(browser::PasskeyQuestion{
        true, QStringLiteral("Work"), QStringLiteral("example.com"), {QStringLiteral("alice")}});
    prompts.vaultLocked();
    ASSERT_TRUE(locked.isFinished());
    EXPECT_EQ(locked.result(), -1);
    EXPECT_EQ(prompts.question(), QString());
}

TEST(BrowserPrompts_, AutoTypeQuestionNamesTheWindowAndTakesOnlyAnOfferedLogin) {
    BrowserPrompts prompts;
    QSignalSpy attention(&prompts, &BrowserPrompts::attentionRequested);
    // The Auto-Type questions wait behind the passkey question, and each of the three asks adds
    // one attention request.
    auto passkey = prompts.askPasskey(browser::PasskeyQuestion{
        true, QStringLiteral("Work"), QStringLiteral("example.com"), {QStringLiteral("alice")}});
    auto two = prompts.askAutoType(browser::AutoTypeQuestion{
        QStringLiteral("Work"),
        QStringLiteral("example.com"),
        QStringLiteral("Sign in - Chromium"),
        {QStringLiteral("Example \u2014 alice"), QStringLiteral("Staff \u2014 bob")}});
    auto one = prompts.askAutoType(browser::AutoTypeQuestion{
        QStringLiteral("Work"), QStringLiteral("other.org"), QString(), {QStringLiteral("Other")}});
    EXPECT_EQ(attention.count(), 3);

    // Behind the passkey question: nothing shows and no answer reaches it.
    EXPECT_EQ(prompts.autoTypeTitle(), QString());
    prompts.confirmAutoType(0);
    EXPECT_FALSE(two.isFinished());
    prompts.confirmPasskey(0);

    EXPECT_EQ(prompts.question(), QStringLiteral("autotype"));
    // The title names the host. The message quotes the window title and says what will be typed:
    // the username, Tab and the password.
    EXPECT_EQ(prompts.autoTypeTitle(), QStringLiteral("Type a login for example.com?"));
    EXPECT_EQ(prompts.autoTypeMessage(),
              QStringLiteral("Work asks to type a login into \u201cSign in - Chromium\u201d: the "
                             "username, Tab and the password. Choose the login:"));
    EXPECT_EQ(prompts.autoTypeLogins().size(), 2);
    // Two logins are offered, so index 2 is out of range and is ignored.
    prompts.confirmAutoType(2);  // no such login
    EXPECT_FALSE(two.isFinished());
    prompts.confirmAutoType(1);
    ASSERT_TRUE(two.isFinished());
    EXPECT_EQ(two.result(), 1);

    // A window without a title is named for what it is; a lock answers -1.
    EXPECT_EQ(prompts.autoTypeMessage(),
              QStringLiteral("Work asks to type Other into the window that had the focus: the "
                             "username, Tab and the password."));
    // A lock finishes the open Auto-Type question with -1 and empties the queue.
    prompts.vaultLocked();
    ASSERT_TRUE(one.isFinished());
    EXPECT_EQ(one.result(), -1);
    EXPECT_EQ(prompts.question(), QString());
}

}  // namespace
}  // namespace tessarn::app
