#include "tessarn/core/passkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarn::core {
namespace {

using Fields = std::map<std::string, FieldValue>;

Passkey sample() {
    Passkey p;
    p.username = "alice@example.org";
    p.relying_party = "example.org";
    p.credential_id = "Y3JlZGVudGlhbA";
    p.user_handle = "dXNlcg";
    p.private_key_pem = "-----BEGIN PRIVATE KEY-----\nMIG\n-----END PRIVATE KEY-----\n";
    p.generated_user_id = "0b7d";
    p.flag_be = true;
    p.flag_bs = false;
    return p;
}

TEST(PasskeyFields, WriteAndReadBack) {
    Fields fields;
    fields["Other"] = FieldValue::plain("kept");
    fields[kPasskeyUsername] = FieldValue::protect("old");
    const Passkey p = sample();
    p.write_into_fields(fields);
    EXPECT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields.at("Other"), FieldValue::plain("kept"));
    EXPECT_EQ(fields.at(kPasskeyUsername), FieldValue::plain("alice@example.org"));
    EXPECT_EQ(fields.at(kPasskeyRelyingParty), FieldValue::plain("example.org"));
    EXPECT_EQ(fields.at(kPasskeyCredentialId), FieldValue::protect("Y3JlZGVudGlhbA"));
    EXPECT_EQ(fields.at(kPasskeyUserHandle), FieldValue::protect("dXNlcg"));
    EXPECT_EQ(fields.at(kPasskeyPrivateKeyPem), FieldValue::protect(p.private_key_pem));
    EXPECT_EQ(fields.at(kPasskeyGeneratedUserId), FieldValue::plain("0b7d"));
    EXPECT_EQ(fields.at(kPasskeyFlagBe), FieldValue::plain("1"));
    EXPECT_EQ(fields.at(kPasskeyFlagBs), FieldValue::plain("0"));
    EXPECT_EQ(Passkey::from_entry_fields(fields), p);

    // Empty texts are written too, and read back equal.
    Passkey empty;
    empty.credential_id = "c";
    Fields f2;
    empty.write_into_fields(f2);
    EXPECT_EQ(f2.size(), 8u);
    EXPECT_EQ(Passkey::from_entry_fields(f2), empty);
}

TEST(PasskeyFields, ReadingIsLenient) {
    EXPECT_FALSE(Passkey::from_entry_fields({}));
    EXPECT_FALSE(Passkey::from_entry_fields({{kPasskeyUsername, FieldValue::plain("a")}}));

    const auto alone =
        Passkey::from_entry_fields({{kPasskeyCredentialId, FieldValue::plain("id")}});
    ASSERT_TRUE(alone);
    Passkey expected;
    expected.credential_id = "id";
    EXPECT_EQ(*alone, expected);

    // Texts are read whatever their kind.
    const auto kinds = Passkey::from_entry_fields({{kPasskeyCredentialId, FieldValue::plain("id")},
                                                   {kPasskeyUsername, FieldValue::protect("u")}});
    ASSERT_TRUE(kinds);
    EXPECT_EQ(kinds->username, "u");

    struct Row {
        const char* text;
        bool value;
    };
    for (const Row& row : std::vector<Row>{{"1", true},
                                           {"TRUE", true},
                                           {"true", true},
                                           {"tRuE", true},
                                           {"0", false},
                                           {"yes", false},
                                           {" 1", false},
                                           {"true ", false},
                                           {"", false},
                                           {"2", false}}) {
        SCOPED_TRACE(row.text);
        const auto p =
            Passkey::from_entry_fields({{kPasskeyCredentialId, FieldValue::plain("id")},
                                        {kPasskeyFlagBe, FieldValue::plain(row.text)},
                                        {kPasskeyFlagBs, FieldValue::protect(row.text)}});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->flag_be, row.value);
        EXPECT_EQ(p->flag_bs, row.value);
    }
}

TEST(PasskeyFields, Validate) {
    EXPECT_TRUE(sample().validate());
    Passkey p;
    auto r = p.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid passkey field: missing credential_id");
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidPasskeyField);
    p.credential_id = "id";
    r = p.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid passkey field: missing relying_party");
    p.relying_party = "x";
    EXPECT_TRUE(p.validate());  // the other fields are not examined
}

TEST(EntryPasskey, SetAndRead) {
    Entry e;
    e.modified = Time::from_unix(1000);
    EXPECT_FALSE(e.passkey());
    const Time before = Time::now();
    e.set_passkey(sample());
    EXPECT_GE(e.modified, before);
    EXPECT_TRUE(e.has_passkey());
    EXPECT_EQ(e.passkey(), sample());
    e.clear_passkey();
    EXPECT_FALSE(e.passkey());
    EXPECT_TRUE(e.fields.empty());
}

Entry login(std::string title, std::string username, std::string url) {
    Entry e;
    e.title = std::move(title);
    e.username = std::move(username);
    e.url = std::move(url);
    e.password = "pw";
    e.created = Time::from_unix(100);
    e.modified = Time::from_unix(100);
    return e;
}

struct Placed {
    PasskeyPlacement placement;
    Vault vault;
};

const Time kNow = Time::from_unix(1'700'000'000);

Placed place(Vault vault, const Passkey& p, const std::string& rp, const std::string& title = "T") {
    const PasskeyPlacement placement = attach_or_add_passkey(vault, p, rp, title, kNow);
    return {placement, std::move(vault)};
}

Vault two_logins(const std::string& second_username) {
    Vault v = Vault::create("v");
    v.root.entries.push_back(login("login", "carol", "https://login.example.org/"));
    Group g;
    g.name = "g";
    g.entries.push_back(login("shop", second_username, "https://shop.example.org/"));
    v.root.groups.push_back(g);
    return v;
}

TEST(PasskeyPlacementTest, SeveralCandidatesWithoutAgreeingUserMakesNewEntry) {
    Passkey p = sample();
    p.username = "dave";
    const Vault original = two_logins("erin");
    auto [placement, vault] = place(original, p, "example.org", "Example");
    ASSERT_EQ(placement.kind, PasskeyPlacement::Kind::Created);
    ASSERT_EQ(vault.root.entries.size(), 2u);
    const Entry& made = vault.root.entries.back();
    EXPECT_EQ(made.id, placement.id);
    EXPECT_EQ(made.title, "Example");
    EXPECT_EQ(made.username, "dave");
    EXPECT_EQ(made.url, "https://example.org");
    EXPECT_EQ(made.password, "");
    EXPECT_EQ(made.created, kNow);
    EXPECT_EQ(made.modified, kNow);
    EXPECT_EQ(made.passkey(), p);
    EXPECT_EQ(made.fields.size(), 8u);
    // The existing logins are untouched.
    EXPECT_EQ(vault.root.entries.front(), original.root.entries.front());
    EXPECT_EQ(vault.root.groups, original.root.groups);
}

TEST(PasskeyPlacementTest, SeveralCandidatesPicksTheAgreeingUser) {
    Passkey p = sample();
    p.username = "ERIN";
    auto [placement, vault] = place(two_logins("erin"), p, "example.org");
    ASSERT_EQ(placement.kind, PasskeyPlacement::Kind::Attached);
    const Entry& shop = vault.root.groups[0].entries[0];
    EXPECT_EQ(placement.id, shop.id);
    EXPECT_EQ(shop.username, "erin");  // a non-blank user name stays
    EXPECT_EQ(shop.passkey(), p);
    EXPECT_EQ(shop.modified, kNow);
    EXPECT_EQ(shop.title, "shop");
    EXPECT_EQ(shop.password, "pw");
    EXPECT_EQ(vault.root.entries.size(), 1u);
    EXPECT_FALSE(vault.root.entries[0].has_passkey());
}

// The editor's path keeps the login as it was before the passkey in its history; a new entry has
// no earlier version, and without the option nothing is kept.
TEST(PasskeyPlacementTest, HistoryOfTheLoginThatGetsThePasskey) {
    Passkey p = sample();
    p.username = "erin";
    for (const PasskeyHistory history : {PasskeyHistory::none, PasskeyHistory::keep}) {
        Vault vault = two_logins("erin");
        const Entry before = vault.root.groups[0].entries[0];
        const PasskeyPlacement placement =
            attach_or_add_passkey(vault, p, "example.org", "T", kNow, history);
        ASSERT_EQ(placement.kind, PasskeyPlacement::Kind::Attached);
        const Entry& shop = vault.root.groups[0].entries[0];
        if (history == PasskeyHistory::none) {
            EXPECT_TRUE(shop.history.empty());
            continue;
        }
        ASSERT_EQ(shop.history.size(), 1u);
        EXPECT_EQ(shop.history[0], before);
        EXPECT_FALSE(shop.history[0].has_passkey());
        EXPECT_TRUE(shop.has_passkey());
    }
    Vault empty = Vault::create("v");
    const PasskeyPlacement made =
        attach_or_add_passkey(empty, p, "example.org", "T", kNow, PasskeyHistory::keep);
    ASSERT_EQ(made.kind, PasskeyPlacement::Kind::Created);
    EXPECT_TRUE(empty.root.entries.back().history.empty());
}

// A login in the Recycle Bin is deleted to the user: it never gets the passkey, even as the only
// login of the site with the same user.
TEST(PasskeyPlacementTest, RecycledLoginsAreNoCandidates) {
    Vault vault = Vault::create("v");
    Group bin;
    bin.id = EntryId::new_v4();
    bin.name = "Recycle Bin";
    bin.entries.push_back(login("old", "erin", "https://example.org"));
    vault.meta.kdbx_extras.emplace().recycle_bin_uuid = bin.id;
    vault.root.groups.push_back(bin);
    Passkey p = sample();
    p.username = "erin";
    const PasskeyPlacement placement = attach_or_add_passkey(vault, p, "example.org", "T", kNow);
    EXPECT_EQ(placement.kind, PasskeyPlacement::Kind::Created);
    EXPECT_FALSE(vault.root.groups[0].entries[0].has_passkey());
    ASSERT_EQ(vault.root.entries.size(), 1u);
    EXPECT_EQ(vault.root.entries[0].passkey(), p);
}

TEST(PasskeyPlacementTest, SingleCandidateIsUsedWhateverItsUser) {
    struct Row {
        const char* name;
        std::string entry_username;
        std::string passkey_username;
        std::string resulting_username;
    };
    for (const Row& row : std::vector<Row>{
             {"different user stays", "frank", "grace", "frank"},
             {"empty user filled", "", "grace", "grace"},
             {"blank user filled", " \t", "grace", "grace"},
             {"empty passkey user leaves blank", " ", "", " "},
         }) {
        SCOPED_TRACE(row.name);
        Vault v = Vault::create("v");
        v.root.entries.push_back(
            login("site", row.entry_username, "https://www.example.org/login"));
        v.root.entries.push_back(login("other", row.passkey_username, "https://example.com"));
        Passkey p = sample();
        p.username = row.passkey_username;
        auto [placement, vault] = place(v, p, "https://example.org");
        ASSERT_EQ(placement.kind, PasskeyPlacement::Kind::Attached);
        EXPECT_EQ(placement.id, vault.root.entries[0].id);
        EXPECT_EQ(vault.root.entries[0].username, row.resulting_username);
        EXPECT_TRUE(vault.root.entries[0].has_passkey());
        EXPECT_FALSE(vault.root.entries[1].has_passkey());
    }
}

TEST(PasskeyPlacementTest, CandidateRules) {
    Passkey p = sample();
    // An entry with a passkey is never a candidate, even on an exact match.
    {
        Vault v = Vault::create("v");
        Entry e = login("site", "alice@example.org", "https://example.org");
        e.set_passkey(sample());
        v.root.entries.push_back(e);
        auto [placement, vault] = place(v, p, "example.org");
        EXPECT_EQ(placement.kind, PasskeyPlacement::Kind::Created);
        EXPECT_EQ(vault.root.entries.size(), 2u);
    }
    // Entry hosts are compared as written.
    {
        Vault v = Vault::create("v");
        v.root.entries.push_back(login("site", "", "https://Example.ORG"));
        EXPECT_EQ(place(v, p, "example.org").placement.kind, PasskeyPlacement::Kind::Created);
    }
    // Only the main URL counts, not the linked ones.
    {
        Vault v = Vault::create("v");
        Entry e = login("site", "", "https://elsewhere.example");
        e.fields["KP2A_URL"] = FieldValue::plain("https://example.org");
        v.root.entries.push_back(e);
        EXPECT_EQ(place(v, p, "example.org").placement.kind, PasskeyPlacement::Kind::Created);
    }
    // Entries without a host are skipped; a relying party without a host never fails.
    {
        Vault v = Vault::create("v");
        v.root.entries.push_back(login("blank", "", ""));
        v.root.entries.push_back(login("site", "", "https://example.org"));
        auto [placement, vault] = place(v, p, "https://");
        EXPECT_EQ(placement.kind, PasskeyPlacement::Kind::Created);
        EXPECT_EQ(vault.root.entries.back().url, "https://");
        EXPECT_EQ(place(v, p, "https://example.org").placement.id, v.root.entries[1].id);
    }
    // Sites of two users of a hosting suffix are different sites.
    {
        Vault v = Vault::create("v");
        v.root.entries.push_back(login("bob pages", "", "https://bob.github.io"));
        EXPECT_EQ(place(v, p, "alice.github.io").placement.kind, PasskeyPlacement::Kind::Created);
        EXPECT_EQ(place(v, p, "www.bob.github.io").placement.kind,
                  PasskeyPlacement::Kind::Attached);
    }
}

TEST(PasskeyPlacementTest, NewEntryUrl) {
    struct Row {
        const char* rp;
        const char* url;
    };
    for (const Row& row : std::vector<Row>{{"example.org", "https://example.org"},
                                           {"https://example.org", "https://example.org"},
                                           {"http://example.org", "http://example.org"},
                                           {"httpbin.org", "httpbin.org"},
                                           {"ftp://example.org", "https://ftp://example.org"},
                                           {"HTTPS://x.example", "https://HTTPS://x.example"}}) {
        SCOPED_TRACE(row.rp);
        auto [placement, vault] = place(Vault::create("v"), sample(), row.rp);
        ASSERT_EQ(placement.kind, PasskeyPlacement::Kind::Created);
        EXPECT_EQ(vault.root.entries.at(0).url, row.url);
    }
}

TEST(PasskeyPlacementTest, ClockWrapper) {
    Vault v = Vault::create("v");
    const Time before = Time::now();
    const auto placement = attach_or_add_passkey(v, sample(), "example.org", "T");
    EXPECT_EQ(placement.kind, PasskeyPlacement::Kind::Created);
    EXPECT_GE(v.root.entries.at(0).created, before);
    EXPECT_EQ(v.root.entries.at(0).created, v.root.entries.at(0).modified);
}

}  // namespace
}  // namespace tessarn::core
