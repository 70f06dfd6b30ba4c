/*
 * Checks the keychain write and delete helpers and BiometricAuth against an in-memory keychain
 * whose failure hook can fail or log any read, write or removal, with a scripted
 * local-authentication facility. Each test gets a fresh store and facility from ServicesFixture.
 * The keychain tests cover when a write is retried and when a deletion error is swallowed. The
 * biometric tests cover availability, kind, enabling, reading, disabling and the declined-offer
 * flag, and how each turns failures into false, none or nullopt.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "services/biometric_auth.h"
#include "services/secure_storage.h"

namespace tessarn::app {
namespace {

using testing::await;
using Op = MemorySecureStorage::Op;

class SecureStorageCalls : public testing::ServicesFixture {};

// The text carries status -25299, described as an item that already exists, which the write helper
// treats as a duplicate to delete and write again.
ServiceError duplicateItem() {
    return ServiceError::platform("Unexpected security result code", "Code: -25299",
                                  "The specified item already exists in the keychain.");
}

TEST_F(SecureStorageCalls, ADuplicateItemIsDeletedAndWrittenAgain) {
    m_storage->setItem("k", "old");
    QStringList log;
    bool failedOnce = false;
    // Each operation is logged as "op:key" with the enum as an int. failedOnce makes only the
    // first write fail. The expected log reads write (1), deletion (2), write (1).
    m_storage->setFailureHook([&](Op op, const QString& key) -> std::optional<ServiceError> {
        log << QStringLiteral("%1:%2").arg(int(op)).arg(key);
        if (op == Op::write && !failedOnce) {
            failedOnce = true;
            return duplicateItem();
        }
        return std::nullopt;
    });
    await(secureWrite(m_storage, "k", "new"));
    EXPECT_EQ(m_storage->items().value("k"), "new");
    EXPECT_EQ(log, QStringList({"1:k", "2:k", "1:k"}));
}

// The duplicate status is found whether it is the error's code or sits in its details. In both
// cases writes reaching 2 shows a second write was made.
TEST_F(SecureStorageCalls, TheDuplicateStatusMayBeInAnyPartOfTheError) {
    const std::vector<ServiceError> errors = {
        ServiceError::platform("-25299", ""),
        ServiceError::platform("x", "", "status -25299"),
    };
    for (const auto& error : errors) {
        SCOPED_TRACE(error.textForm().toStdString());
        int writes = 0;
        m_storage->setFailureHook([&](Op op, const QString&) -> std::optional<ServiceError> {
            // writes++ == 0 fails only the first write, so the retry succeeds.
            if (op == Op::write && writes++ == 0) return error;
            return std::nullopt;
        });
        await(secureWrite(m_storage, "k", "v"));
        EXPECT_EQ(writes, 2);
    }
}

// A write error that is not a duplicate comes back unchanged with its own code. After a duplicate,
// a failing retry surfaces the second error, and there is no third attempt, since writes stays at
// 2.
TEST_F(SecureStorageCalls, OtherWriteErrorsAndASecondFailurePropagate) {
    m_storage->setFailureHook([](Op op, const QString&) -> std::optional<ServiceError> {
        if (op == Op::write) return ServiceError::platform("AccessDenied", "locked");
        return std::nullopt;
    });
    try {
        await(secureWrite(m_storage, "k", "v"));
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "AccessDenied");
    }
    int writes = 0;
    m_storage->setFailureHook([&](Op op, const QString&) -> std::optional<ServiceError> {
        if (op != Op::write) return std::nullopt;
        return ++writes == 1 ? duplicateItem() : ServiceError::platform("OtherError", "second");
    });
    try {
        await(secureWrite(m_storage, "k", "v"));
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.message(), "second");
    }
    EXPECT_EQ(writes, 2);
}

// Status -34018 on a removal is swallowed under the standard configuration. Any other removal
// error is thrown, here under the biometric configuration.
TEST_F(SecureStorageCalls, AMissingEntitlementNeverFailsADeletion) {
    m_storage->setFailureHook([](Op op, const QString&) -> std::optional<ServiceError> {
        if (op == Op::remove) return ServiceError::platform("-34018", "missing entitlement");
        return std::nullopt;
    });
    EXPECT_NO_THROW(await(secureDelete(m_storage, StorageConfig::standard, "k")));
    m_storage->setFailureHook([](Op op, const QString&) -> std::optional<ServiceError> {
        if (op == Op::remove) return ServiceError::platform("AccessDenied", "no");
        return std::nullopt;
    });
    EXPECT_THROW(await(secureDelete(m_storage, StorageConfig::biometric, "k")), ServiceError);
}

class Biometric : public testing::ServicesFixture {};

// Availability needs the device supported, checking possible, something enrolled, and no facility
// error. The last row shows that an error gives false rather than throwing.
TEST_F(Biometric, Availability) {
    struct Row {
        const char* name;
        bool supported, canCheck;
        QList<BiometricType> enrolled;
        bool fail;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"all there", true, true, {BiometricType::fingerprint}, false, true},
        {"not supported", false, true, {BiometricType::fingerprint}, false, false},
        {"cannot check", true, false, {BiometricType::fingerprint}, false, false},
        {"nothing enrolled", true, true, {}, false, false},
        {"facility error", true, true, {BiometricType::face}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_auth->supported = row.supported;
        m_auth->canCheck = row.canCheck;
        m_auth->enrolled = row.enrolled;
        m_auth->fail = row.fail;
        // biometrics() builds a new BiometricAuth over the same m_auth, so each row's field
        // changes take effect.
        EXPECT_EQ(await(biometrics().isAvailable()), row.expected);
    }
    // Without a facility biometric unlock is simply unavailable.
    const BiometricAuth none(std::make_shared<NoLocalAuthentication>(), m_storage);
    EXPECT_FALSE(await(none.isAvailable()));
    EXPECT_EQ(await(none.getKind()), BiometricKind::none);
    EXPECT_FALSE(await(none.prompt("x")));
}

// Face wins over fingerprint when both are enrolled. Other types, such as iris or the strong and
// weak classes, give generic. An empty list or a facility error gives none.
TEST_F(Biometric, Kinds) {
    struct Row {
        QList<BiometricType> enrolled;
        bool fail;
        BiometricKind expected;
    };
    const std::vector<Row> rows = {
        {{}, false, BiometricKind::none},
        {{BiometricType::fingerprint, BiometricType::face}, false, BiometricKind::faceUnlock},
        {{BiometricType::fingerprint}, false, BiometricKind::fingerprint},
        {{BiometricType::iris}, false, BiometricKind::generic},
        {{BiometricType::strong, BiometricType::weak}, false, BiometricKind::generic},
        {{BiometricType::face}, true, BiometricKind::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(toString(row.expected).toStdString());
        m_auth->enrolled = row.enrolled;
        m_auth->fail = row.fail;
        EXPECT_EQ(await(biometrics().getKind()), row.expected);
    }
    // toString gives the kind's name prefixed with "BiometricKind.".
    EXPECT_EQ(toString(BiometricKind::faceUnlock), "BiometricKind.faceUnlock");
    EXPECT_EQ(toString(BiometricKind::none), "BiometricKind.none");
}

// Enabling prompts once with its own reason. It then stores the password and the mode "legacy" and
// removes any earlier declined-offer flag. A second enable overwrites the stored password.
TEST_F(Biometric, EnableStoresThePasswordAndTheMode) {
    m_storage->setItem(BiometricAuth::offerDeclinedKey, "1");
    EXPECT_TRUE(await(biometrics().enable("master pw")));
    EXPECT_EQ(m_auth->prompts, QStringList({"Enable biometric unlock for Tessarn"}));
    EXPECT_EQ(m_storage->items().value("tessarn.master_password"), "master pw");
    EXPECT_EQ(m_storage->items().value("tessarn.biometric_mode"), "legacy");
    EXPECT_FALSE(m_storage->items().contains("tessarn.biometric_offer_declined"));
    EXPECT_TRUE(await(biometrics().isEnabled()));
    // A new master password replaces the stored one.
    EXPECT_TRUE(await(biometrics().enable("changed")));
    EXPECT_EQ(m_storage->items().value("tessarn.master_password"), "changed");
}

// With nothing enrolled, enable returns false before any prompt. A rejected prompt also returns
// false, and nothing is written.
TEST_F(Biometric, EnableAnswersFalseWithoutTouchingTheKeychain) {
    m_auth->enrolled = {};
    EXPECT_FALSE(await(biometrics().enable("pw")));
    EXPECT_TRUE(m_auth->prompts.isEmpty());
    m_auth->enrolled = {BiometricType::fingerprint};
    m_auth->userPasses = false;
    EXPECT_FALSE(await(biometrics().enable("pw")));
    EXPECT_TRUE(m_storage->items().isEmpty());
}

// Whichever of the two writes fails, both keys end removed. The old password is not left behind,
// and the mode never stays on without a password. describeError yields the error's message.
TEST_F(Biometric, AFailedEnableNeverLeavesTheModeOnWithoutAPassword) {
    for (const QString& failingKey : {BiometricAuth::passwordKey, BiometricAuth::modeKey}) {
        SCOPED_TRACE(failingKey.toStdString());
        // Switched on earlier with another password.
        m_storage->setItem(BiometricAuth::passwordKey, "old");
        m_storage->setItem(BiometricAuth::modeKey, "legacy");
        m_storage->setFailureHook([&](Op op, const QString& key) -> std::optional<ServiceError> {
            if (op == Op::write && key == failingKey)
                return ServiceError::platform("OtherError", "keyring is read-only");
            return std::nullopt;
        });
        try {
            await(biometrics().enable("new"));
            ADD_FAILURE() << "no error";
        } catch (const ServiceError& e) {
            EXPECT_EQ(describeError(e), "keyring is read-only");
        }
        // The hook is cleared so the checks and the next iteration run without the failure.
        m_storage->setFailureHook({});
        EXPECT_FALSE(m_storage->items().contains(BiometricAuth::modeKey));
        EXPECT_FALSE(m_storage->items().contains(BiometricAuth::passwordKey));
        EXPECT_FALSE(await(biometrics().isEnabled()));
    }
}

// A stored password with no mode entry still counts as enabled. Reading it prompts with the unlock
// reason.
TEST_F(Biometric, APasswordLeftByAnEarlierVersionCountsAsEnabled) {
    m_storage->setItem(BiometricAuth::passwordKey, "legacy pw");
    EXPECT_TRUE(await(biometrics().isEnabled()));
    EXPECT_EQ(await(biometrics().readPassword()), "legacy pw");
    EXPECT_EQ(m_auth->prompts, QStringList({"Unlock your Tessarn vault"}));
}

TEST_F(Biometric, ReadPasswordAnswersNoneWhenOffRefusedOrFailing) {
    // With nothing stored there is no prompt and no password.
    EXPECT_EQ(await(biometrics().readPassword()), std::nullopt);
    EXPECT_TRUE(m_auth->prompts.isEmpty());

    m_storage->setItem(BiometricAuth::modeKey, "legacy");
    m_storage->setItem(BiometricAuth::passwordKey, "pw");
    m_auth->userPasses = false;
    QStringList reads;
    m_storage->setFailureHook([&](Op op, const QString& key) -> std::optional<ServiceError> {
        if (op == Op::read) reads << key;
        return std::nullopt;
    });
    EXPECT_EQ(await(biometrics().readPassword()), std::nullopt);
    // A cancelled prompt never reaches the password.
    EXPECT_FALSE(reads.contains(BiometricAuth::passwordKey));

    m_auth->userPasses = true;
    m_storage->setFailureHook([](Op op, const QString&) -> std::optional<ServiceError> {
        if (op == Op::read) return ServiceError::platform("OtherError", "bus gone");
        return std::nullopt;
    });
    // A failing keychain read after a passed prompt gives nullopt, not an error.
    EXPECT_EQ(await(biometrics().readPassword()), std::nullopt);
    // With every operation failing, the queries answer false and marking the offer declined does
    // not throw.
    m_storage->setFailureHook([](Op, const QString&) -> std::optional<ServiceError> {
        return ServiceError::platform("OtherError", "bus gone");
    });
    EXPECT_FALSE(await(biometrics().isEnabled()));
    EXPECT_FALSE(await(biometrics().offerDeclined()));
    EXPECT_NO_THROW(await(biometrics().markOfferDeclined()));
}

TEST_F(Biometric, DisableRemovesEverythingAndNeverFails) {
    EXPECT_NO_THROW(await(biometrics().disable()));
    m_storage->setItem(BiometricAuth::passwordKey, "pw");
    m_storage->setItem(BiometricAuth::modeKey, "legacy");
    m_storage->setItem(BiometricAuth::keyFilePathKey, "/home/me/vault.keyx");
    int removes = 0;
    m_storage->setFailureHook([&](Op op, const QString&) -> std::optional<ServiceError> {
        // The first deletion fails; the later ones still run.
        if (op == Op::remove && removes++ == 0) return ServiceError::platform("OtherError", "x");
        return std::nullopt;
    });
    // The first password removal fails and the second removes it. That is why every item is gone
    // even though one deletion failed.
    EXPECT_NO_THROW(await(biometrics().disable()));
    EXPECT_EQ(removes, 4);  // the password twice, the mode and the key file's path
    EXPECT_TRUE(m_storage->items().isEmpty());
}

TEST_F(Biometric, OfferDeclined) {
    EXPECT_FALSE(await(biometrics().offerDeclined()));
    await(biometrics().markOfferDeclined());
    // markOfferDeclined stores "1" under the declined-offer key, which offerDeclined then reads as
    // true.
    EXPECT_EQ(m_storage->items().value("tessarn.biometric_offer_declined"), "1");
    EXPECT_TRUE(await(biometrics().offerDeclined()));
}

}  // namespace
}  // namespace tessarn::app
