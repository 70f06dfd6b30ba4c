// The browser protocol's view of the vault: its hash as KeePassXC computes it and the associated
// browsers' keys in the vault's custom data, where KeePassXC keeps them.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {
namespace {

using testing::BridgeTest;
using testing::install_session;
using testing::make_vault;

using BrowserKeys = BridgeTest;

core::Vault vault_with_root(const std::string& id) {
    core::Vault v = make_vault();
    v.root.id = *core::EntryId::parse(id);
    return v;
}

TEST_F(BrowserKeys, LockedVaultAnswersLocked) {
    EXPECT_EQ(browser_vault().error().code(), ErrorCode::VaultLocked);
    EXPECT_EQ(set_browser_key("Chromium", "a2V5").error().code(), ErrorCode::VaultLocked);
    EXPECT_EQ(remove_browser_key("Chromium").error().code(), ErrorCode::VaultLocked);
}

TEST_F(BrowserKeys, HashIsSha256OfTheRootGroupIdInHex) {
    install_session(vault_with_root("00112233-4455-6677-8899-AABBCCDDEEFF"));
    // sha256("00112233445566778899aabbccddeeff")
    EXPECT_EQ(browser_vault()->hash,
              "5947d7c33d783f94b3b4c1a96ebc8991ed28f1b069b71e03376cba8caa98a720");
}

TEST_F(BrowserKeys, KeysLiveInTheCustomDataAsKeePassXCStoresThem) {
    core::Vault v = make_vault();
    v.meta.kdbx_extras.emplace();
    auto& data = v.meta.kdbx_extras->custom_data;
    data["KPXC_BROWSER_Firefox"].value = core::KdbxCustomValue{{}, "ZmlyZWZveA==", {}};
    data["KPXC_BROWSER_"].value = core::KdbxCustomValue{{}, "bm8gbmFtZQ==", {}};
    data["KPXC_BROWSER_Empty"].value = core::KdbxCustomValue{{}, "", {}};
    data["Other plug-in"].value = core::KdbxCustomValue{{}, "kept", {}};
    install_session(v, "secret");

    ASSERT_TRUE(set_browser_key("Chromium", "Y2hyb21pdW0="));
    ASSERT_TRUE(set_browser_key("Firefox", "bmV3"));  // a new association replaces the key
    EXPECT_EQ(browser_vault()->keys,
              (std::vector<BrowserKey>{{"Chromium", "Y2hyb21pdW0="}, {"Firefox", "bmV3"}}));
    EXPECT_EQ(set_browser_key("", "a2V5").error().code(), ErrorCode::Other);
    EXPECT_EQ(set_browser_key("Nameless", "").error().code(), ErrorCode::Other);

    // The saved file carries them (with a modification time, so a merge can order them).
    const auto saved = kdbx::open_bytes(*save_vault(), kdbx::UnlockKey::from_password("secret"));
    ASSERT_TRUE(saved);
    const auto& stored = saved->meta.kdbx_extras->custom_data;
    EXPECT_EQ(stored.at("KPXC_BROWSER_Chromium").value->text, "Y2hyb21pdW0=");
    EXPECT_TRUE(stored.at("KPXC_BROWSER_Chromium").last_modification_time.has_value());
    EXPECT_EQ(stored.at("Other plug-in").value->text, "kept");

    EXPECT_TRUE(*remove_browser_key("Chromium"));
    EXPECT_FALSE(*remove_browser_key("Chromium"));
    EXPECT_EQ(browser_vault()->keys, (std::vector<BrowserKey>{{"Firefox", "bmV3"}}));
}

}  // namespace
}  // namespace tessarn::bridge
