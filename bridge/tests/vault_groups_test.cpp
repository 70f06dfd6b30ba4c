// The groups a browser files logins in: the tree without the Recycle Bin, a path of groups made
// on demand (reusing those that exist), and a login added to one of them, all kept by a save.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {
namespace {

using testing::BridgeTest;
using testing::install_session;
using testing::make_vault;

using VaultGroups = BridgeTest;

core::Group group(const std::string& name, std::vector<core::Group> children = {}) {
    core::Group g;
    g.id = core::EntryId::new_v4();
    g.name = name;
    g.groups = std::move(children);
    return g;
}

// Root: Work (Mail), Recycle Bin (Old), Home.
core::Vault tree() {
    core::Vault v = make_vault();
    v.root.groups = {group("Work", {group("Mail")}), group("Recycle Bin", {group("Old")}),
                     group("Home")};
    v.meta.kdbx_extras.emplace().recycle_bin_uuid = v.root.groups[1].id;
    return v;
}

std::vector<std::pair<std::string, std::uint32_t>> shape(const std::vector<VaultGroup>& groups) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const VaultGroup& g : groups) out.emplace_back(g.name, g.depth);
    return out;
}

const core::Group* child(const core::Group& parent, const std::string& name) {
    for (const core::Group& g : parent.groups) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

TEST_F(VaultGroups, LockedVaultAnswersLocked) {
    EXPECT_EQ(vault_groups().error().code(), ErrorCode::VaultLocked);
    EXPECT_EQ(create_group_path({"a"}).error().code(), ErrorCode::VaultLocked);
    EXPECT_EQ(add_entry_in_group(core::EntryId::new_v4().to_string(), EntryInput{}).error().code(),
              ErrorCode::VaultLocked);
}

TEST_F(VaultGroups, TreeDepthFirstWithoutTheRecycleBin) {
    const core::Vault v = tree();
    install_session(v);
    const auto groups = vault_groups();
    ASSERT_TRUE(groups);
    EXPECT_EQ(shape(*groups), (std::vector<std::pair<std::string, std::uint32_t>>{
                                  {"Root", 0}, {"Work", 1}, {"Mail", 2}, {"Home", 1}}));
    EXPECT_EQ((*groups)[0].id, v.root.id.to_string());
    EXPECT_EQ((*groups)[2].id, v.root.groups[0].groups[0].id.to_string());

    // A disabled bin is an ordinary group.
    core::Vault off = tree();
    off.meta.kdbx_extras->recycle_bin_enabled = false;
    install_session(off);
    EXPECT_EQ(vault_groups()->size(), 6u);
}

TEST_F(VaultGroups, PathReusesGroupsAndCreatesTheRest) {
    install_session(tree(), "secret");
    const std::string work = vault_groups()->at(1).id;

    struct Case {
        std::vector<std::string> path;
        std::string name;
        std::uint32_t depth;
    };
    for (const Case& c : std::vector<Case>{{{"Work"}, "Work", 1},
                                           {{"Work", "Mail"}, "Mail", 2},
                                           {{"", "Work", "", "Mail", ""}, "Mail", 2},
                                           {{"Work", "Banks", "EU"}, "EU", 3},
                                           {{"Work", "Banks", "EU"}, "EU", 3},
                                           {{"Recycle Bin", "Old"}, "Old", 2}}) {
        const auto made = create_group_path(c.path);
        ASSERT_TRUE(made) << c.name;
        EXPECT_EQ(made->name, c.name);
        EXPECT_EQ(made->depth, c.depth);
    }
    EXPECT_EQ(create_group_path({}).error().code(), ErrorCode::GroupNotFound);
    EXPECT_EQ(create_group_path({"", ""}).error().code(), ErrorCode::GroupNotFound);

    // One Banks/EU however often asked; the bin's "Old" not reused: a live "Recycle Bin/Old" made.
    const auto groups = vault_groups();
    EXPECT_EQ(shape(*groups),
              (std::vector<std::pair<std::string, std::uint32_t>>{{"Root", 0},
                                                                  {"Work", 1},
                                                                  {"Mail", 2},
                                                                  {"Banks", 2},
                                                                  {"EU", 3},
                                                                  {"Home", 1},
                                                                  {"Recycle Bin", 1},
                                                                  {"Old", 2}}));
    EXPECT_EQ(groups->at(1).id, work);

    // A login filed in EU; none in the bin or in a group that is not there.
    const std::string eu = groups->at(4).id;
    const EntryInput input{.title = "bank.example",
                           .username = "ana",
                           .password = "pw",
                           .url = "https://bank.example/",
                           .notes = "",
                           .otp = std::nullopt};
    const auto added = add_entry_in_group(eu, input);
    ASSERT_TRUE(added);
    const std::string bin_group = [] {
        auto guard = vault_session().lock();
        return guard.view()->vault.root.groups[1].groups[0].id.to_string();
    }();
    EXPECT_EQ(add_entry_in_group(bin_group, input).error().code(), ErrorCode::GroupNotFound);
    EXPECT_EQ(add_entry_in_group(core::EntryId::new_v4().to_string(), input).error().code(),
              ErrorCode::GroupNotFound);
    EXPECT_EQ(add_entry_in_group("not an id", input).error().code(), ErrorCode::GroupNotFound);

    // The save keeps the groups and the login where it was filed.
    const auto saved = kdbx::open_bytes(*save_vault(), kdbx::UnlockKey::from_password("secret"));
    ASSERT_TRUE(saved);
    const core::Group* banks = child(*child(saved->root, "Work"), "Banks");
    ASSERT_NE(banks, nullptr);
    const core::Group* eu_saved = child(*banks, "EU");
    ASSERT_NE(eu_saved, nullptr);
    EXPECT_EQ(eu_saved->id.to_string(), eu);
    ASSERT_EQ(eu_saved->entries.size(), 1u);
    EXPECT_EQ(eu_saved->entries[0].id.to_string(), *added);
    EXPECT_EQ(eu_saved->entries[0].username, "ana");
    EXPECT_FALSE(eu_saved->created == core::Time{});
}

}  // namespace
}  // namespace tessarn::bridge
