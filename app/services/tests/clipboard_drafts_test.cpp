/*
 * Tests the secure clipboard and the entry draft cache. The clipboard tests drive SecureClipboard
 * through an in-memory board and a manual clock. A sensitive copy is written with the secret flag
 * and schedules a clear 30 seconds later, and that clear runs only if the board still holds the
 * copied text. A plain copy, a new secret, an immediate clear or the application quitting each
 * changes or ends the pending clear. The draft tests check that empty drafts are not kept, that
 * sealing takes every draft out as bytes and ignores new drafts until they are restored, and that
 * decode rejects bytes that are not drafts.
 */
#include <gtest/gtest.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMimeData>

#include "services/entry_draft_cache.h"
#include "services/secure_clipboard.h"
#include "services/service_error.h"
#include "test_support.h"

namespace tessarn::app {
namespace {

using namespace std::chrono_literals;

// A clipboard in memory that records what was written and how.
struct FakeClipboard {
    // nullopt until the first write; the reader returns it as it is, and tests assign it directly
    // to stand for a copy made outside the app.
    std::optional<QString> text;
    bool lastSecret = false;
    // Counts only successful writes, so a test can show that a clear which did nothing wrote
    // nothing.
    int writes = 0;
    // Makes the writer throw a platform ServiceError before it touches any field.
    bool failWrites = false;

    SecureClipboard::WriteFunction writer() {
        return [this](const QString& t, bool secret) {
            if (failWrites) throw ServiceError::platform("clipboard", "write failed");
            text = t;
            lastSecret = secret;
            ++writes;
        };
    }
    SecureClipboard::ReadFunction reader() {
        return [this] { return text; };
    }
};

class SecureClipboardTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ensureApp(); }
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    FakeClipboard m_board;
    // Declared after m_clock and m_board because members initialise in declaration order, and the
    // clipboard takes their writer, reader and clock.
    SecureClipboard m_clipboard{m_board.writer(), m_board.reader(), m_clock};
};

TEST_F(SecureClipboardTest, ASecretIsClearedAfterThirtySeconds) {
    testing::await(m_clipboard.copySensitive("hunter2"));
    EXPECT_EQ(m_board.text, "hunter2");
    EXPECT_TRUE(m_board.lastSecret);
    // 29999 ms is one millisecond short of the 30 s delay, so the secret is still there; one more
    // millisecond reaches the deadline exactly.
    m_clock->advance(29999ms);
    EXPECT_EQ(m_board.text, "hunter2");
    m_clock->advance(1ms);
    // Clearing writes an empty string; it does not leave the text unset.
    EXPECT_EQ(m_board.text, QString());
    EXPECT_FALSE(m_clipboard.isWaiting());
    // The timer that fired is no longer registered on the clock.
    EXPECT_EQ(m_clock->pendingTimers(), 0);
}

TEST_F(SecureClipboardTest, TextCopiedByHandInTheMeantimeStays) {
    testing::await(m_clipboard.copySensitive("hunter2"));
    m_clock->advance(10s);
    // The text changes behind the clipboard's back, so at the deadline the board no longer matches
    // the expected text; the clear leaves it alone but still stops waiting.
    m_board.text = "copied elsewhere";
    m_clock->advance(30s);
    EXPECT_EQ(m_board.text, "copied elsewhere");
    EXPECT_FALSE(m_clipboard.isWaiting());
}

TEST_F(SecureClipboardTest, APlainCopyCancelsTheClearing) {
    testing::await(m_clipboard.copySensitive("hunter2"));
    testing::await(m_clipboard.copyPlain("alice"));
    EXPECT_FALSE(m_board.lastSecret);
    // The plain copy removes the pending timer; it does not merely mark it.
    EXPECT_EQ(m_clock->pendingTimers(), 0);
    m_clock->advance(60s);
    EXPECT_EQ(m_board.text, "alice");
}

TEST_F(SecureClipboardTest, ASecondSecretRestartsTheTimerAndReplacesTheExpectedText) {
    testing::await(m_clipboard.copySensitive("first"));
    m_clock->advance(20s);
    // The second secret at 20 s restarts the 30 s count. Twenty seconds later, 40 s after the
    // first copy, the text is still there, and it is cleared only 30 s after the second copy, so
    // the first timer never fires.
    testing::await(m_clipboard.copySensitive("second"));
    m_clock->advance(20s);
    EXPECT_EQ(m_board.text, "second");
    m_clock->advance(10s);
    EXPECT_EQ(m_board.text, QString());
}

TEST_F(SecureClipboardTest, ClearIfUnchangedRunsNowAndOnlyOnce) {
    testing::await(m_clipboard.copySensitive("hunter2"));
    // Clears at once without the clock; the pending timer goes too, so advancing 60 s afterwards
    // does nothing.
    testing::await(m_clipboard.clearIfUnchanged());
    EXPECT_EQ(m_board.text, QString());
    // Write count taken before the second clear, which has no pending secret, so the test can show
    // that it writes nothing.
    const int writes = m_board.writes;
    m_board.text = "later";
    testing::await(m_clipboard.clearIfUnchanged());
    m_clock->advance(60s);
    EXPECT_EQ(m_board.text, "later");
    EXPECT_EQ(m_board.writes, writes);
}

TEST_F(SecureClipboardTest, AFailedWriteIsReportedAndSchedulesNothing) {
    m_board.failWrites = true;
    // The write failure propagates before any timer is set.
    EXPECT_THROW(testing::await(m_clipboard.copySensitive("hunter2")), ServiceError);
    EXPECT_FALSE(m_clipboard.isWaiting());
    EXPECT_EQ(m_clock->pendingTimers(), 0);
}

TEST_F(SecureClipboardTest, QuittingClearsAPendingSecret) {
    testing::await(m_clipboard.copySensitive("hunter2"));
    // The signal is private to the application object; raise it through its meta-method.
    ASSERT_TRUE(QMetaMethod::fromSignal(&QCoreApplication::aboutToQuit)
                    .invoke(QCoreApplication::instance(), Qt::DirectConnection));
    // After aboutToQuit the pending secret is already cleared, with no clock advance.
    EXPECT_EQ(m_board.text, QString());
    EXPECT_FALSE(m_clipboard.isWaiting());
}

TEST_F(SecureClipboardTest, CopiedLabels) {
    EXPECT_EQ(m_clipboard.copiedLabel("Password", true), "Password copied · clears in 30s");
    EXPECT_EQ(m_clipboard.copiedLabel("Password", false), "Password copied");
    // An empty label still gets the suffix with its leading space.
    EXPECT_EQ(m_clipboard.copiedLabel("", false), " copied");
}

TEST_F(SecureClipboardTest, TheSystemClipboardCarriesThePasswordManagerHintForSecretsOnly) {
    auto clock = std::make_shared<ManualClock>();
    // The real system clipboard functions with a manual clock, so only the timing is faked.
    SecureClipboard system(&SecureClipboard::systemWrite, &SecureClipboard::systemRead, clock);
    QClipboard* board = QGuiApplication::clipboard();

    testing::await(system.copySensitive("s3cret"));
    const QMimeData* data = board->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), "s3cret");
    // Secrets carry the password-manager hint format with the value "secret", while plain copies
    // carry none, as the last check shows.
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));
    EXPECT_EQ(SecureClipboard::systemRead(), "s3cret");

    clock->advance(30s);
    EXPECT_EQ(board->text(), QString());

    testing::await(system.copyPlain("alice"));
    EXPECT_EQ(board->text(), "alice");
    EXPECT_FALSE(board->mimeData()->hasFormat("x-kde-passwordManagerHint"));
}

TEST(EntryDraftCache, StashReadClear) {
    EntryDraftCache cache;
    // Aggregate initialisation in declaration order; the two empty strings and the false flag
    // leave those fields unset.
    const EntryDraft draft{"Mail", "alice", "pw", "https://mail.example", "", "", false};
    cache.stash("id-1", draft);
    EXPECT_EQ(cache.draft("id-1"), draft);
    // Reading leaves it in place.
    EXPECT_EQ(cache.draft("id-1"), draft);
    EXPECT_EQ(cache.draft("id-2"), std::nullopt);
    cache.clear("id-1");
    EXPECT_EQ(cache.draft("id-1"), std::nullopt);
}

TEST(EntryDraftCache, AnEmptyDraftRemovesTheKey) {
    EntryDraftCache cache;
    cache.stash(EntryDraftCache::newEntryKey, EntryDraft{.title = "half done"});
    // Stashing an empty draft deletes the earlier draft under that key instead of storing an empty
    // one.
    cache.stash(EntryDraftCache::newEntryKey, EntryDraft{});
    EXPECT_EQ(cache.draft("new"), std::nullopt);
    // Asking to remove the one-time code is a change of its own.
    const EntryDraft onlyRemoval{.removeOtp = true};
    // removeOtp on its own makes the draft non-empty, so it is kept.
    EXPECT_FALSE(onlyRemoval.isEmpty());
    cache.stash("new", onlyRemoval);
    EXPECT_EQ(cache.draft("new"), onlyRemoval);
}

TEST(EntryDraftCache, EveryFieldCountsForEmptiness) {
    // One row per text field, each set on its own; a single space in notes counts, so emptiness is
    // not judged on trimmed text.
    const std::vector<std::pair<const char*, EntryDraft>> rows = {
        {"title", {.title = "t"}}, {"username", {.username = "u"}}, {"password", {.password = "p"}},
        {"url", {.url = "x"}},     {"otp", {.otp = "123"}},         {"notes", {.notes = " "}},
    };
    for (const auto& [name, draft] : rows) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(draft.isEmpty());
    }
    EXPECT_TRUE(EntryDraft{}.isEmpty());
}

TEST(EntryDraftCache, ClearAllRemovesEveryDraft) {
    EntryDraftCache cache;
    cache.stash("a", {.title = "a"});
    cache.stash("b", {.notes = "b"});
    cache.clearAll();
    EXPECT_EQ(cache.draft("a"), std::nullopt);
    EXPECT_EQ(cache.draft("b"), std::nullopt);
}

TEST(EntryDraftCache, SealingTakesEveryDraftOutAndRestoringBringsThemBack) {
    EntryDraftCache cache;
    const EntryDraft edited{"Mail", "alice",      "pw ñ", "https://mail.example",
                            "",     "two\nlines", true};
    const EntryDraft fresh{.title = "New", .otp = "otpauth://totp/x?secret=JBSWY3DP"};
    cache.stash("id-1", edited);
    cache.stash(EntryDraftCache::newEntryKey, fresh);
    // takeForSealing returns the drafts encoded as plain bytes and empties the cache, which then
    // stays sealed.
    const QByteArray plain = cache.takeForSealing();
    EXPECT_TRUE(cache.sealed());
    EXPECT_EQ(cache.draft("id-1"), std::nullopt);
    // Stashed while sealed: it is ignored, and so still absent after the restore.
    cache.stash("id-2", {.title = "late"});
    EXPECT_EQ(cache.draft("id-2"), std::nullopt);
    // keepSealed stores bytes the caller supplies; restore drops them and puts back the decoded
    // drafts.
    cache.keepSealed("sealed bytes");
    cache.restore(plain);
    EXPECT_FALSE(cache.sealed());
    EXPECT_TRUE(cache.sealedBytes().isEmpty());
    EXPECT_EQ(cache.draft("id-1"), edited);
    EXPECT_EQ(cache.draft(EntryDraftCache::newEntryKey), fresh);
    EXPECT_EQ(cache.draft("id-2"), std::nullopt);
    // Nothing to seal gives nothing; bytes that are no drafts decode to none.
    EXPECT_TRUE(EntryDraftCache().takeForSealing().isEmpty());
    EXPECT_EQ(EntryDraftCache::decode("junk"), std::nullopt);
    // Dropping the last three bytes makes decoding fail: a truncated encoding gives nullopt, not
    // partial drafts.
    EXPECT_EQ(EntryDraftCache::decode(plain.left(plain.size() - 3)), std::nullopt);
    // Clearing drops sealed drafts too, and the cache takes drafts again.
    cache.takeForSealing();
    // clearAll also ends the sealed state, so stashing works again.
    cache.clearAll();
    EXPECT_FALSE(cache.sealed());
    cache.stash("id-3", {.title = "again"});
    EXPECT_TRUE(cache.draft("id-3"));
}

}  // namespace
}  // namespace tessarn::app
