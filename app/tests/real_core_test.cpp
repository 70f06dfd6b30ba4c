// The binding against the real core library, loaded into the process as the executable loads
// it, and found the way the application finds it: by symbol lookup in the running process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "bridge/core_lib.h"
#include "bridge/errors.h"
#include "test_support.h"

#ifdef TESSARN_LIBRARY_PATH

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

// Waits up to 60 s for the real core. For a void future, waitForFinished surfaces any failure;
// otherwise the result is returned.
template <typename T>
T await(QFuture<T> future) {
    EXPECT_TRUE(waitFor(future, 60000));
    if constexpr (std::is_void_v<T>) {
        future.waitForFinished();
    } else {
        return future.result();
    }
}

TEST(RealCore, VaultRoundTripThroughTheBridge) {
    ensureGuiApp();
    // RTLD_GLOBAL puts the library's symbols in the process-wide scope, where processSymbols looks
    // them up.
    ASSERT_NE(dlopen(TESSARN_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    CoreLib lib;
    await(lib.init(processSymbols()));
    CoreLibApi& api = lib.api();

    // A new core starts locked, with no vault name.
    EXPECT_EQ(await(api.coreApiState()), (SessionState{false, std::nullopt, 0}));

    const QByteArray created =
        await(api.coreApiCreateVault("Personal", "correct horse", std::nullopt));
    // Only the first four bytes of the created file are checked, against a fixed header.
    EXPECT_TRUE(created.startsWith(QByteArray("\x03\xd9\xa2\x9a", 4)));
    EXPECT_EQ(await(api.coreApiState()), (SessionState{true, QStringLiteral("Personal"), 0}));

    const QString id = await(api.coreApiAddEntry(EntryInput{.title = "Mail",
                                                            .username = "ann",
                                                            .password = "pw",
                                                            .url = "https://mail.example",
                                                            .notes = "ñotes",
                                                            .otp = std::nullopt}));
    EXPECT_FALSE(id.isEmpty());
    const QList<EntrySummary> all = await(api.coreApiListEntries(std::nullopt));
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0], (EntrySummary{id, "Mail", "ann", "https://mail.example", false, false}));
    const EntryDetail detail = await(api.coreApiEntry(id));
    EXPECT_EQ(detail.notes, QStringLiteral("ñotes"));
    // Timestamps carry an explicit +00:00 offset.
    EXPECT_TRUE(detail.created.endsWith("+00:00"));

    const QByteArray saved = await(api.coreApiSaveVault());
    await(api.coreApiLockVault());
    auto locked = api.coreApiSaveVault();
    ASSERT_TRUE(waitFor(locked));
    auto error = failureOf<CoreException>(locked);
    ASSERT_TRUE(error);
    // Only the first line is compared, because the core's message may carry more lines after it.
    EXPECT_EQ(error->message().section('\n', 0, 0), "vault is locked");
    EXPECT_EQ(error->code(), ErrorCode::VaultLocked);

    auto wrong = api.coreApiOpenVault(saved, "Again", "wrong", std::nullopt);
    ASSERT_TRUE(waitFor(wrong, 60000));
    auto wrongError = failureOf<CoreException>(wrong);
    ASSERT_TRUE(wrongError);
    EXPECT_EQ(wrongError->message().section('\n', 0, 0), "incorrect password or key file");
    EXPECT_EQ(wrongError->code(), ErrorCode::IncorrectKey);
    // A damaged file is not a wrong password, whatever its text.
    QByteArray damaged = saved;
    // Flipping one byte in the middle leaves the password right but the file unreadable; this must
    // give OpenFailed, not IncorrectKey.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
    auto broken = api.coreApiOpenVault(damaged, "Again", "correct horse", std::nullopt);
    ASSERT_TRUE(waitFor(broken, 60000));
    auto brokenError = failureOf<CoreException>(broken);
    ASSERT_TRUE(brokenError);
    EXPECT_EQ(brokenError->code(), ErrorCode::OpenFailed) << brokenError->message().toStdString();

    EXPECT_EQ(await(api.coreApiOpenVault(saved, "Again", "correct horse", std::nullopt)),
              (SessionState{true, QStringLiteral("Again"), 1}));
    // The vault is locked again so the core ends the test locked.
    await(api.coreApiLockVault());
}

}  // namespace

#endif  // TESSARN_LIBRARY_PATH
