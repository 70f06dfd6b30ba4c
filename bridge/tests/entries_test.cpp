// Entry functions through bridge_dispatch: search, detail, add, update, delete, codes, passkeys.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "error_codes.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/dispatcher.h"
#include "tessarn/core/otp.h"

namespace tessarn::bridge {
namespace {

using testing::args;
using testing::BridgeTest;
using testing::call;
using testing::decode_payload;
using testing::install_session;
using testing::make_entry;
using testing::make_vault;
using testing::Reply;

using OptS = std::optional<std::string>;

// Copies the open vault out under the session lock. It dereferences open() directly, so a session
// must be installed first.
core::Vault session_vault() {
    auto guard = vault_session().lock();
    return guard.open()->vault;
}

// Runs list_entries with the given query and returns the titles in reply order. It uses EXPECT
// rather than ASSERT because it returns a value.
std::vector<std::string> titles_for(const OptS& query) {
    const Reply r = call(TESSARN_BRIDGE_FN_LIST_ENTRIES, args(query));
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> out;
    for (const auto& s : decode_payload<std::vector<EntrySummary>>(r)) out.push_back(s.title);
    return out;
}

class EntryFunctions : public BridgeTest {};

TEST_F(EntryFunctions, ListWithoutTermsReturnsEverythingByLowerCasedTitle) {
    core::Vault v = make_vault();
    v.root.entries.push_back(make_entry("beta"));
    v.root.entries.push_back(make_entry("Alpha"));
    core::Group sub;
    sub.name = "Sub";
    sub.entries.push_back(make_entry("alpha"));
    sub.entries.push_back(make_entry("Gamma"));
    v.root.groups.push_back(sub);
    install_session(v);
    const std::vector<std::string> expected{"Alpha", "alpha", "beta", "Gamma"};
    // An absent query, an empty one, ASCII whitespace and a multi-byte UTF-8 blank query all count
    // as no terms. Each returns every entry, subgroups included, ordered by lower-cased title.
    for (const OptS& q : {OptS{}, OptS{""}, OptS{"   \t "}, OptS{"\xe2\x80\x83"}}) {
        SCOPED_TRACE(q.value_or("<absent>"));
        EXPECT_EQ(titles_for(q), expected);
    }
}

TEST_F(EntryFunctions, TheListReplyIsExactlyTheEncodedSummaries) {
    core::Vault v = make_vault();
    v.root.entries.push_back(make_entry("Bank", "me", "https://bank.example"));
    v.root.entries.push_back(make_entry("Mail", "", "", "bank letters"));
    v.root.entries.back().fields[core::kOtpField] = core::FieldValue::protect("otpauth://x");
    v.root.entries.push_back(make_entry("", "", ""));  // empty texts
    install_session(v);
    // For an absent query, a matching one and a non-matching one, list_entries_reply must equal
    // the success header followed by the encoded list_entries result. Covered entries include one
    // with a code field and one with all texts empty.
    for (const OptS& q : {OptS{}, OptS{"bank"}, OptS{"nothing like it"}}) {
        SCOPED_TRACE(q.value_or("<absent>"));
        const auto summaries = list_entries(q);
        ASSERT_TRUE(summaries.has_value());
        Bytes expected = success_reply();
        Writer w(expected);
        encode(w, *summaries);
        const auto reply = list_entries_reply(q);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, expected);
    }
}

TEST_F(EntryFunctions, EntryDetailHasSortedFieldsTagsAndTimes) {
    core::Vault v = make_vault();
    core::Entry e = make_entry("Site", "me", "https://site.example", "n");
    e.fields["zeta"] = core::FieldValue::plain("z");
    e.fields["Alpha"] = core::FieldValue::protect("a");
    e.fields["otp"] = core::FieldValue::protect("not a code");
    e.tags = {"b", "a"};
    // 678,000,000 ns appears as ".678" in the created time. The modified time has no fraction, so
    // none is printed, and both carry a +00:00 offset.
    e.created = *core::Time::from_civil(2024, 1, 2, 3, 4, 5, 678'000'000);
    e.modified = *core::Time::from_civil(2024, 1, 2, 3, 4, 5);
    v.root.entries.push_back(e);
    install_session(v);

    const Reply r = call(TESSARN_BRIDGE_FN_ENTRY, args(e.id.to_string()));
    ASSERT_EQ(r.status, 0);
    const auto d = decode_payload<EntryDetail>(r);
    EXPECT_EQ(d.id, e.id.to_string());
    // make_entry's password is "pw-" followed by the title.
    EXPECT_EQ(d.password, "pw-Site");
    EXPECT_TRUE(d.has_otp);  // present, even though it does not parse
    EXPECT_FALSE(d.has_passkey);
    // Only the custom fields are listed, ordered by name and carrying their protection flag. Tags
    // keep their stored order, "b" before "a", and are not sorted.
    EXPECT_EQ(d.fields,
              (std::vector<EntryField>{
                  {"Alpha", "a", true}, {"otp", "not a code", true}, {"zeta", "z", false}}));
    EXPECT_EQ(d.tags, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(d.created, "2024-01-02T03:04:05.678+00:00");
    EXPECT_EQ(d.modified, "2024-01-02T03:04:05+00:00");
}

TEST_F(EntryFunctions, BadAndUnknownIds) {
    install_session(make_vault());
    const std::string unknown = core::EntryId::new_v4().to_string();
    // The expected text for an unparsable id is taken from the parser's own error, so the test
    // does not hard-code the wording.
    const std::string uuid_message = core::EntryId::parse("nope").error().message;
    struct Row {
        int fn;
        Bytes arguments;
        int status;
        std::string text;
    };
    const EntryInput input{};
    // An unparsable id gives status 1 with the parse message. An unknown but valid id gives "entry
    // not found" for entry, otp_code and update_entry.
    const std::vector<Row> rows = {
        {TESSARN_BRIDGE_FN_ENTRY, args(std::string("nope")), 1, uuid_message},
        {TESSARN_BRIDGE_FN_ENTRY, args(unknown), 1, "entry not found"},
        {TESSARN_BRIDGE_FN_OTP_CODE, args(unknown), 1, "entry not found"},
        {TESSARN_BRIDGE_FN_OTP_CODE, args(std::string("nope")), 1, uuid_message},
        {TESSARN_BRIDGE_FN_UPDATE_ENTRY, args(unknown, input), 1, "entry not found"},
        {TESSARN_BRIDGE_FN_UPDATE_ENTRY, args(std::string("nope"), input), 1, uuid_message},
        {TESSARN_BRIDGE_FN_DELETE_ENTRY, args(std::string("nope")), 1, uuid_message},
        {TESSARN_BRIDGE_FN_CLEAR_PASSKEY, args(std::string("nope")), 1, uuid_message},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.fn) + " " + row.text);
        const Reply r = call(row.fn, row.arguments);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.first_line(), row.text);
    }
    // Unknown ids are "false" for delete and clear_passkey, and nothing is recorded.
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_DELETE_ENTRY, args(unknown)).payload, Bytes{0});
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_CLEAR_PASSKEY, args(unknown)).payload, Bytes{0});
    EXPECT_TRUE(session_vault().deleted.empty());
}

TEST_F(EntryFunctions, AddEntryNormalisesTheOneTimeCode) {
    install_session(make_vault());
    const auto add = [](OptS otp) {
        return call(TESSARN_BRIDGE_FN_ADD_ENTRY, args(EntryInput{.title = "T",
                                                                 .username = "u",
                                                                 .password = "p",
                                                                 .url = "https://x.example",
                                                                 .notes = "n",
                                                                 .otp = std::move(otp)}));
    };
    // A bare Base32 secret is stored as the otpauth URI that OtpSecret builds from it, in a
    // protected field. The reply payload is the new entry's id. A new entry has equal created and
    // modified times and no kdbx extras.
    Reply r = add(OptS{"JBFHX9CSUMMI2IFV"});
    ASSERT_EQ(r.status, 0) << r.text();
    const std::string id = decode_payload<std::string>(r);
    const core::Vault stored = session_vault();
    const core::Entry* e = stored.find_entry(*core::EntryId::parse(id));
    ASSERT_NE(e, nullptr);
    const core::FieldValue& otp = e->fields.at("otp");
    EXPECT_TRUE(otp.is_protected());
    EXPECT_EQ(otp.text, core::OtpSecret::parse("JBFHX9CSUMMI2IFV")->to_uri());
    EXPECT_EQ(otp.text.rfind("otpauth://", 0), 0u);
    EXPECT_EQ(e->created, e->modified);
    EXPECT_FALSE(e->kdbx_extras.has_value());

    // An empty code adds no field. The other inputs create no custom fields either, so the new
    // entry's field map is empty.
    r = add(OptS{""});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(session_vault().root.entries.back().fields.empty());

    const std::size_t before = session_vault().root.entries.size();
    // An unparsable code is rejected with status 1, the parser's message and its specific error
    // code rather than Other. No entry is added.
    r = add(OptS{"this is not a secret!"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line(), core::OtpSecret::parse("this is not a secret!").error().message());
    EXPECT_EQ(r.code(), code_of(core::OtpSecret::parse("this is not a secret!").error()));
    EXPECT_NE(r.code(), ErrorCode::Other);
    EXPECT_EQ(session_vault().root.entries.size(), before);
}

TEST_F(EntryFunctions, UpdateKeepsTwentyHistoryVersions) {
    core::Vault v = make_vault();
    v.root.entries.push_back(make_entry("v0"));
    const std::string id = v.root.entries[0].id.to_string();
    install_session(v);
    // Updates 1 through 25 each snapshot the previous state, v0 through v24. Only 20 are kept, so
    // the oldest five (v0 to v4) are dropped, leaving v5 to v24 with the newest last. Snapshots
    // carry no nested history.
    for (int i = 1; i <= 25; ++i) {
        const Reply r = call(TESSARN_BRIDGE_FN_UPDATE_ENTRY,
                             args(id, EntryInput{.title = "v" + std::to_string(i),
                                                 .username = "",
                                                 .password = "",
                                                 .url = "",
                                                 .notes = "",
                                                 .otp = {}}));
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(r.payload.empty());
    }
    const core::Vault stored = session_vault();
    const core::Entry& e = stored.root.entries[0];
    EXPECT_EQ(e.title, "v25");
    ASSERT_EQ(e.history.size(), 20u);
    EXPECT_EQ(e.history.front().title, "v5");  // the state before the 6th update
    EXPECT_EQ(e.history.back().title, "v24");
    for (const auto& h : e.history) EXPECT_TRUE(h.history.empty());
}

TEST_F(EntryFunctions, UpdateOneTimeCodeAbsentKeepsEmptyRemovesInvalidChangesNothing) {
    core::Vault v = make_vault();
    core::Entry e = make_entry("Site");
    e.fields["otp"] =
        core::FieldValue::protect(core::OtpSecret::parse("JBFHX9CSUMMI2IFV")->to_uri());
    v.root.entries.push_back(e);
    const std::string id = e.id.to_string();
    install_session(v);

    // An absent code in the update keeps the existing code field.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_UPDATE_ENTRY, args(id, EntryInput{.title = "A",
                                                                       .username = "",
                                                                       .password = "",
                                                                       .url = "",
                                                                       .notes = "",
                                                                       .otp = {}}))
                  .status,
              0);
    EXPECT_TRUE(session_vault().root.entries[0].fields.contains("otp"));

    // A code that does not parse: the error, and the entry exactly as it was.
    const core::Vault before = session_vault();
    // An invalid code rejects the whole update: none of the other changed fields are applied.
    const Reply bad =
        call(TESSARN_BRIDGE_FN_UPDATE_ENTRY, args(id, EntryInput{.title = "B",
                                                                 .username = "x",
                                                                 .password = "y",
                                                                 .url = "z",
                                                                 .notes = "w",
                                                                 .otp = OptS{"%%%"}}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(bad.first_line().empty());
    EXPECT_EQ(session_vault(), before);

    // An empty code removes the field, and the update moves the modified time forward.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_UPDATE_ENTRY, args(id, EntryInput{.title = "C",
                                                                       .username = "",
                                                                       .password = "",
                                                                       .url = "",
                                                                       .notes = "",
                                                                       .otp = OptS{""}}))
                  .status,
              0);
    EXPECT_FALSE(session_vault().root.entries[0].fields.contains("otp"));
    EXPECT_GT(session_vault().root.entries[0].modified, e.modified);
}

TEST_F(EntryFunctions, DeleteRecordsTheDeletion) {
    core::Vault v = make_vault();
    core::Group sub;
    sub.entries.push_back(make_entry("deep"));
    v.root.groups.push_back(sub);
    const core::EntryId id = v.root.groups[0].entries[0].id;
    install_session(v);
    // The entry is found inside a subgroup. Deleting it replies true (1), removes it from every
    // group and records its id in `deleted`.
    const Reply r = call(TESSARN_BRIDGE_FN_DELETE_ENTRY, args(id.to_string()));
    EXPECT_EQ(r.payload, Bytes{1});
    const core::Vault after = session_vault();
    EXPECT_TRUE(after.all_entries().empty());
    EXPECT_TRUE(after.deleted.contains(id));
}

TEST_F(EntryFunctions, OtpCodeForTotpHotpSteamAndUnreadable) {
    core::Vault v = make_vault();
    const auto with_otp = [&](const std::string& title, const std::string& source) {
        core::Entry e = make_entry(title);
        e.fields["otp"] = core::FieldValue::protect(source);
        v.root.entries.push_back(e);
        return e.id.to_string();
    };
    const std::string totp = with_otp("totp", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=60");
    const std::string hotp = with_otp("hotp", "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=7");
    const std::string bad = with_otp("bad", "not-base32: 0189!");
    const std::string none = v.root.entries.emplace_back(make_entry("none")).id.to_string();
    install_session(v);

    // For a 60-second period, seconds_remaining stays within 1 to 60 and the code has 6 digits.
    Reply r = call(TESSARN_BRIDGE_FN_OTP_CODE, args(totp));
    ASSERT_EQ(r.status, 0) << r.text();
    OtpStatus s = decode_payload<OtpStatus>(r);
    EXPECT_EQ(s.period, 60u);
    EXPECT_GE(s.seconds_remaining, 1u);
    EXPECT_LE(s.seconds_remaining, 60u);
    EXPECT_EQ(s.code.size(), 6u);

    // A counter-based code reports period 0 and seconds_remaining 0. Its code is the one for the
    // stored counter 7, and reading it twice gives the same code because the counter is not
    // advanced.
    r = call(TESSARN_BRIDGE_FN_OTP_CODE, args(hotp));
    ASSERT_EQ(r.status, 0);
    s = decode_payload<OtpStatus>(r);
    EXPECT_EQ(s.period, 0u);
    EXPECT_EQ(s.seconds_remaining, 0u);
    EXPECT_EQ(s.code, core::OtpSecret::parse("JBFHX9CSUMMI2IFV")->code_for_counter(7));
    // The counter is not advanced.
    EXPECT_EQ(decode_payload<OtpStatus>(call(TESSARN_BRIDGE_FN_OTP_CODE, args(hotp))).code, s.code);

    // An unparsable code source and an entry without the field both answer "entry has no OTP" with
    // status 1.
    for (const std::string& id : {bad, none}) {
        r = call(TESSARN_BRIDGE_FN_OTP_CODE, args(id));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.first_line(), "entry has no OTP");
    }
    // The summary still says the unreadable one has a code field.
    const auto list = decode_payload<std::vector<EntrySummary>>(
        call(TESSARN_BRIDGE_FN_LIST_ENTRIES, args(OptS{"bad"})));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].has_otp);
}

TEST_F(EntryFunctions, ClearPasskeyRemovesTheFieldsAndTouches) {
    core::Vault v = make_vault();
    core::Entry e = make_entry("Site");
    e.fields[core::kPasskeyCredentialId] = core::FieldValue::plain("cred");
    e.fields[core::kPasskeyRelyingParty] = core::FieldValue::plain("site.example");
    e.fields["keep"] = core::FieldValue::plain("k");
    v.root.entries.push_back(e);
    install_session(v);
    // The summary's has_passkey is already true from the credential id and relying-party fields.
    EXPECT_TRUE(decode_payload<std::vector<EntrySummary>>(
                    call(TESSARN_BRIDGE_FN_LIST_ENTRIES, args(OptS{})))[0]
                    .has_passkey);
    const Reply r = call(TESSARN_BRIDGE_FN_CLEAR_PASSKEY, args(e.id.to_string()));
    // Clearing replies true, removes only the passkey fields (leaving "keep" as the sole field)
    // and moves the modified time forward.
    EXPECT_EQ(r.payload, Bytes{1});
    const core::Vault stored = session_vault();
    const core::Entry& after = stored.root.entries[0];
    EXPECT_EQ(after.fields.size(), 1u);
    EXPECT_GT(after.modified, e.modified);
}

TEST_F(EntryFunctions, MatchUrlReturnsSummariesOfMatchedEntries) {
    core::Vault v = make_vault();
    v.root.entries.push_back(make_entry("Other", "", "https://other.example"));
    v.root.entries.push_back(make_entry("Login", "me", "https://login.example.com/x"));
    install_session(v);
    const Reply r = call(TESSARN_BRIDGE_FN_MATCH_URL, args(std::string("https://example.com")));
    ASSERT_EQ(r.status, 0);
    const auto list = decode_payload<std::vector<EntrySummary>>(r);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Login");
}

// Entries in the vault's recycle bin are deleted to the user: the list, search, URL matches
// and duplicate groups leave them out; with the bin switched off they are ordinary entries.
TEST_F(EntryFunctions, RecycledEntriesAreNotShown) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "bin enabled" : "bin disabled");
        core::Vault v = make_vault();
        v.root.entries.push_back(make_entry("Mail", "bob", "https://mail.example.com"));
        core::Group bin;
        bin.id = core::EntryId::new_v4();
        bin.name = "Recycle Bin";
        bin.entries.push_back(make_entry("Mail old", "bob", "https://mail.example.com"));
        core::Group inside;
        inside.name = "Deleted group";
        inside.entries.push_back(make_entry("Mail older", "bob", "https://example.com"));
        bin.groups.push_back(inside);
        v.root.groups.push_back(bin);
        // The bin is the group whose id the vault metadata names. Enabled is the default, since
        // only the disabled case sets the flag.
        auto& meta = v.meta.kdbx_extras.emplace();
        meta.recycle_bin_uuid = bin.id;
        if (!enabled) meta.recycle_bin_enabled = false;
        install_session(v);

        // With the bin enabled, entries directly in the bin and in groups nested inside it are all
        // hidden.
        const std::vector<std::string> all =
            enabled ? std::vector<std::string>{"Mail"}
                    : std::vector<std::string>{"Mail", "Mail old", "Mail older"};
        EXPECT_EQ(titles_for(std::nullopt), all);
        EXPECT_EQ(titles_for(OptS{"mail"}), all);
        const Reply match =
            call(TESSARN_BRIDGE_FN_MATCH_URL, args(std::string("https://mail.example.com")));
        ASSERT_EQ(match.status, 0);
        EXPECT_EQ(decode_payload<std::vector<EntrySummary>>(match).size(), enabled ? 1u : 3u);
        const Reply dups = call(TESSARN_BRIDGE_FN_LIST_DUPLICATE_GROUPS);
        ASSERT_EQ(dups.status, 0);
        // Hiding the bin's entries also removes the single duplicate group that appears when they
        // count.
        EXPECT_EQ(decode_payload<std::vector<DuplicateGroup>>(dups).size(), enabled ? 0u : 1u);
        // The list's header counts what the list shows.
        const Reply state = call(TESSARN_BRIDGE_FN_STATE);
        ASSERT_EQ(state.status, 0);
        // entry_count equals the visible list's length: 1 with the bin enabled, 3 without it.
        EXPECT_EQ(decode_payload<SessionState>(state).entry_count, all.size());
        // They stay in the vault.
        EXPECT_EQ(session_vault().all_entries().size(), 3u);
    }
}

}  // namespace
}  // namespace tessarn::bridge
