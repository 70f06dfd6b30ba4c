// Bitwarden unencrypted JSON exports: folders become groups, every item an entry.
#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>

#include <map>
#include <nlohmann/json.hpp>

#include "imports/common.h"
#include "imports/groups.h"
#include "imports/json_position.h"
#include "imports/text.h"
#include "tessarn/base/base64.h"
#include "tessarn/core/imports/imports.h"
#include "tessarn/core/passkey.h"

namespace tessarn::core::imports {

namespace {

// Passkey fields are kept as plain text; each one stays empty when its key is absent or null, and
// `discoverable` is only compared as text later in convert_passkey.
struct BwFido2 {
    std::string credential_id, key_type, key_algorithm, key_curve, key_value, rp_id, user_handle,
        user_name, discoverable;
};

// `uris` gets one string per uri object, empty when that object's `uri` was null or missing.
// `first_passkey` holds only the first element of `fido2Credentials`.
struct BwLogin {
    std::optional<std::string> username, password, totp;
    std::vector<std::string> uris;
    std::optional<BwFido2> first_passkey;
};

// `name` becomes empty on null. `created` and `revised` are set only when a string parsed as RFC
// 3339.
struct BwItem {
    std::string name;
    std::optional<std::string> notes, folder_id;
    std::optional<BwLogin> login;
    bool favorite = false;
    std::optional<Time> created, revised;
};

// Context of each frame on the reader's stack. Folders, Items, Uris and Fido2s are list frames
// whose elements open the matching record frames.
enum class Ctx { Root, Folders, Folder, Items, Item, Login, Uris, Uri, Fido2s, Fido2 };

// Keys that the records read; everything else is skipped whatever it holds.
enum class Key {
    // The underlying value of each key is its bit in Frame::seen, so the enum must stay below 64
    // entries (27 now).
    Unknown,
    Encrypted,
    Folders,
    Items,
    Id,
    Name,
    Notes,
    FolderId,
    Login,
    Favorite,
    CreationDate,
    RevisionDate,
    Username,
    Password,
    Totp,
    Uris,
    Fido2Credentials,
    Uri,
    CredentialId,
    KeyType,
    KeyAlgorithm,
    KeyCurve,
    KeyValue,
    RpId,
    UserHandle,
    UserName,
    Discoverable,
};

// Record names used in type and duplicate messages; every list context reports "a sequence".
const char* record_name(Ctx ctx) {
    switch (ctx) {
        case Ctx::Root: return "struct BitwardenExport";
        case Ctx::Folder: return "struct BwFolder";
        case Ctx::Item: return "struct BwItem";
        case Ctx::Login: return "struct BwLogin";
        case Ctx::Uri: return "struct BwUri";
        case Ctx::Fido2: return "struct BwFido2";
        default: return "a sequence";
    }
}

// One key text can map to one Key in several contexts: "name" is Key::Name in both Folder and
// Item, and value() tells the two apart by the frame. Unlisted keys, and any key in a list
// context, give Unknown, so their values are skipped.
Key key_of(Ctx ctx, std::string_view k) {
    switch (ctx) {
        case Ctx::Root:
            if (k == "encrypted") return Key::Encrypted;
            if (k == "folders") return Key::Folders;
            if (k == "items") return Key::Items;
            break;
        case Ctx::Folder:
            if (k == "id") return Key::Id;
            if (k == "name") return Key::Name;
            break;
        case Ctx::Item:
            if (k == "name") return Key::Name;
            if (k == "notes") return Key::Notes;
            if (k == "folderId") return Key::FolderId;
            if (k == "login") return Key::Login;
            if (k == "favorite") return Key::Favorite;
            if (k == "creationDate") return Key::CreationDate;
            if (k == "revisionDate") return Key::RevisionDate;
            break;
        case Ctx::Login:
            if (k == "username") return Key::Username;
            if (k == "password") return Key::Password;
            if (k == "totp") return Key::Totp;
            if (k == "uris") return Key::Uris;
            if (k == "fido2Credentials") return Key::Fido2Credentials;
            break;
        case Ctx::Uri:
            if (k == "uri") return Key::Uri;
            break;
        case Ctx::Fido2:
            if (k == "credentialId") return Key::CredentialId;
            if (k == "keyType") return Key::KeyType;
            if (k == "keyAlgorithm") return Key::KeyAlgorithm;
            if (k == "keyCurve") return Key::KeyCurve;
            if (k == "keyValue") return Key::KeyValue;
            if (k == "rpId") return Key::RpId;
            if (k == "userHandle") return Key::UserHandle;
            if (k == "userName") return Key::UserName;
            if (k == "discoverable") return Key::Discoverable;
            break;
        default: break;
    }
    return Key::Unknown;
}

// Reads the export straight into its records through the SAX interface: no document tree is
// built, a listed key given twice is refused, and every error names a line and column without
// quoting the input.
class ExportReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // The text is kept only to turn offsets into line and column for errors, so it must outlive
    // the reader.
    explicit ExportReader(std::string_view text) : m_text(text) {}

    // (id, name) pairs in order of appearance. Each is appended when a folder object closes with
    // both fields, and repeated ids are kept.
    std::vector<std::pair<std::string, std::string>> folders;
    std::vector<BwItem> items;
    // Set when any root `encrypted` key holds true. Repeated `encrypted` keys are not refused, so
    // their values are ORed together.
    bool encrypted = false;
    // Message from fail_at. Syntax errors leave it empty and set the two fields below instead.
    std::string error;
    std::size_t syntax_error_pos = 0;
    bool syntax_failed = false;

    // Handed to the counting iterators; here() reads the count to place errors.
    std::size_t* counter() { return &m_read; }

    // Every scalar callback funnels into value() with only its kind. Boolean and string contents
    // are stashed first in m_bool and m_string.
    bool null() override { return value(Kind::Null); }
    bool boolean(bool b) override {
        m_bool = b;
        return value(Kind::Bool);
    }
    bool number_integer(number_integer_t) override { return value(Kind::Number); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Number); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Number); }
    // `s` belongs to the parser, so m_string is only good during this call; text() moves its
    // content out.
    bool string(string_t& s) override {
        m_string = &s;
        return value(Kind::String);
    }
    // Binary values are handled as nulls.
    bool binary(binary_t&) override { return value(Kind::Null); }
    // Containers also go through value(), which either pushes a frame or starts skipping.
    bool start_object(std::size_t) override { return value(Kind::Object); }
    bool start_array(std::size_t) override { return value(Kind::Array); }
    // Both closers share close(), since bracket matching is left to the parser.
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Keys inside a skipped value are ignored. A listed key sets its bit in the current frame's
    // mask; if the bit was already set, m_duplicate is raised and the error comes when its value
    // arrives. For example, a second "name" in an item finds bit 1<<5 set. m_key_text keeps the
    // name for the message.
    bool key(string_t& k) override {
        if (m_skip > 0) return true;
        Frame& f = m_stack.back();
        m_key = key_of(f.ctx, k);
        m_duplicate = false;
        if (m_key != Key::Unknown && m_key != Key::Encrypted) {
            const auto bit = std::uint64_t{1} << static_cast<unsigned>(m_key);
            m_duplicate = (f.seen & bit) != 0;
            f.seen |= bit;
            m_key_text = k;
        }
        return true;
    }
    // Returning false stops the parse. The position is left for the caller's syntax message, and
    // `error` stays empty.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        syntax_failed = true;
        syntax_error_pos = position;
        return false;
    }

private:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    // `seen` is the mask of listed keys met in this object. `index` counts elements when the frame
    // is a list.
    struct Frame {
        Ctx ctx;
        std::uint64_t seen = 0;
        std::size_t index = 0;  // elements seen, in a list
    };

    static const char* kind_name(Kind k) {
        switch (k) {
            case Kind::Null: return "null";
            case Kind::Bool: return "boolean";
            case Kind::Number: return "number";
            case Kind::String: return "string";
            case Kind::Array: return "sequence";
            case Kind::Object: return "map";
        }
        return "value";
    }

    // Converts an offset into line and column and returns false, so callers can return it directly
    // to stop parsing. The message never quotes the input.
    bool fail_at(std::size_t pos, std::string message) {
        const auto lc = detail::line_column(m_text, pos);
        error = std::move(message) + " at line " + std::to_string(lc.line) + " column " +
                std::to_string(lc.column);
        return false;
    }
    // One less than the count in m_read, or 0 before anything was read.
    std::size_t here() const { return m_read > 0 ? m_read - 1 : 0; }
    bool type_error(Kind got, const char* expected) {
        return fail_at(here(),
                       std::string("invalid type: ") + kind_name(got) + ", expected " + expected);
    }

    // A value whose content is not read: containers are skipped to their end.
    bool skip(Kind k) {
        if (k == Kind::Object || k == Kind::Array) ++m_skip;
        return true;
    }
    // List frames require an array and record frames an object. On a mismatch the message names
    // the expected record, and the new frame starts with an empty mask and index 0.
    bool open(Kind k, Ctx ctx, bool list) {
        if (k != (list ? Kind::Array : Kind::Object))
            return type_error(k, list ? "a sequence" : record_name(ctx));
        m_stack.push_back({ctx});
        return true;
    }
    // A text where null and absence mean the same (also where only text is documented: such a
    // null does not make the export unreadable).
    bool text(Kind k, std::optional<std::string>& out) {
        // Null leaves `out` untouched; any other non-string is a type error.
        if (k == Kind::Null) return true;
        if (k != Kind::String) return type_error(k, "a string");
        out = std::move(*m_string);
        return true;
    }
    // Unlike the optional overload, a null overwrites `out` with an empty string.
    bool text(Kind k, std::string& out) {
        std::optional<std::string> v;
        if (!text(k, v)) return false;
        out = v.value_or(std::string());
        return true;
    }
    // Null is accepted, but a string that does not parse is a hard error that stops the import.
    bool date(Kind k, std::optional<Time>& out) {
        if (k == Kind::Null) return true;
        if (k != Kind::String) return type_error(k, "a date-time string");
        out = Time::parse_rfc3339(*m_string);
        if (!out) return fail_at(here(), "invalid date-time, expected RFC 3339 with an offset");
        return true;
    }
    // Null is a type error here, unlike in text(). Absence is caught separately when close()
    // checks the folder.
    bool required_text(Kind k, std::optional<std::string>& out) {
        if (k != Kind::String) return type_error(k, "a string");
        out = std::move(*m_string);
        return true;
    }

    // Routes every value: skipped content first, then the document's root, then elements of a list
    // frame, and otherwise the value of the last key read.
    bool value(Kind k) {
        if (m_skip > 0) return skip(k);
        // The first value must be an object, which becomes the Root frame.
        if (m_stack.empty()) return open(k, Ctx::Root, false);
        Frame& f = m_stack.back();
        switch (f.ctx) {
            case Ctx::Folders:
                ++f.index;
                if (!open(k, Ctx::Folder, false)) return false;
                // Pending folder fields are reset for each folder object, so one folder's id or
                // name cannot carry over to the next.
                m_folder_id.reset();
                m_folder_name.reset();
                return true;
            case Ctx::Items:
                ++f.index;
                if (!open(k, Ctx::Item, false)) return false;
                // Each item is appended when its object opens, so items.back() is the current item
                // for every later field write.
                items.emplace_back();
                return true;
            case Ctx::Uris:
                ++f.index;
                if (!open(k, Ctx::Uri, false)) return false;
                // A uri slot is added even when the object has no `uri` key, and then stays empty.
                items.back().login->uris.emplace_back();
                return true;
            case Ctx::Fido2s:
                // Only the first passkey of a login is looked at; the rest is checked and dropped.
                if (f.index++ > 0) {
                    // A later element must still be an object. It gets a Fido2 frame with no
                    // target, so its keys are still checked for duplicates and its texts for type,
                    // then the values are discarded into scratch.
                    if (k != Kind::Object) return type_error(k, record_name(Ctx::Fido2));
                    m_fido_target = nullptr;
                } else {
                    if (!open(k, Ctx::Fido2, false)) return false;
                    items.back().login->first_passkey.emplace();
                    m_fido_target = &*items.back().login->first_passkey;
                    return true;
                }
                // Pushed directly because the kind was already checked above.
                m_stack.push_back({Ctx::Fido2});
                return true;
            default: break;
        }
        // The key is consumed so that a value pairs with at most one key. List elements never
        // reach here, so they leave m_key alone.
        const Key key = m_key;
        m_key = Key::Unknown;
        if (m_duplicate) {
            m_duplicate = false;
            return fail_at(here(), "duplicate field `" + m_key_text + "` in " + record_name(f.ctx));
        }
        switch (key) {
            case Key::Unknown: return skip(k);
            case Key::Encrypted:
                // Only a true boolean sets the flag; any other value is ignored and skipped.
                encrypted = encrypted || (k == Kind::Bool && m_bool);
                return skip(k);
            case Key::Folders:
                // A null list counts as empty. The same holds for the other nullable lists and for
                // `login`.
                if (k == Kind::Null) return true;
                return open(k, Ctx::Folders, true);
            case Key::Items:
                if (k == Kind::Null) return true;
                return open(k, Ctx::Items, true);
            case Key::Id: return required_text(k, m_folder_id);
            case Key::Name:
                // `name` is required text in a folder, but nullable text in an item.
                if (f.ctx == Ctx::Folder) return required_text(k, m_folder_name);
                return text(k, items.back().name);
            case Key::Notes: return text(k, items.back().notes);
            case Key::FolderId: return text(k, items.back().folder_id);
            case Key::Login:
                // A null `login` leaves item.login empty. Login keys can only come inside an
                // opened Login frame, so the dereferences below always find a login.
                if (k == Kind::Null) return true;
                if (!open(k, Ctx::Login, false)) return false;
                items.back().login.emplace();
                return true;
            case Key::Favorite:
                if (k == Kind::Null) return true;
                if (k != Kind::Bool) return type_error(k, "a boolean");
                items.back().favorite = m_bool;
                return true;
            case Key::CreationDate: return date(k, items.back().created);
            case Key::RevisionDate: return date(k, items.back().revised);
            case Key::Username: return text(k, items.back().login->username);
            case Key::Password: return text(k, items.back().login->password);
            case Key::Totp: return text(k, items.back().login->totp);
            case Key::Uris:
                if (k == Kind::Null) return true;
                return open(k, Ctx::Uris, true);
            case Key::Fido2Credentials:
                if (k == Kind::Null) return true;
                return open(k, Ctx::Fido2s, true);
            // Writes into the slot pushed when this uri object opened.
            case Key::Uri: return text(k, items.back().login->uris.back());
            default: break;
        }
        // The nine passkey texts.
        std::string scratch;
        // Only passkey keys get here. Without a target (a dropped passkey) the value is checked
        // into scratch and thrown away. The `default` case catches the one key left, Discoverable.
        BwFido2* p = m_fido_target;
        std::string* target = &scratch;
        if (p) {
            switch (key) {
                case Key::CredentialId: target = &p->credential_id; break;
                case Key::KeyType: target = &p->key_type; break;
                case Key::KeyAlgorithm: target = &p->key_algorithm; break;
                case Key::KeyCurve: target = &p->key_curve; break;
                case Key::KeyValue: target = &p->key_value; break;
                case Key::RpId: target = &p->rp_id; break;
                case Key::UserHandle: target = &p->user_handle; break;
                case Key::UserName: target = &p->user_name; break;
                default: target = &p->discoverable; break;
            }
        }
        return text(k, *target);
    }

    // A skipped container's close only lowers the depth. Closing a folder enforces both fields and
    // records it; other frames are just popped, since items were recorded when they opened.
    bool close() {
        if (m_skip > 0) {
            --m_skip;
            return true;
        }
        const Frame f = m_stack.back();
        m_stack.pop_back();
        if (f.ctx == Ctx::Folder) {
            if (!m_folder_id) return fail_at(here(), "missing field `id` in struct BwFolder");
            if (!m_folder_name) return fail_at(here(), "missing field `name` in struct BwFolder");
            folders.emplace_back(std::move(*m_folder_id), std::move(*m_folder_name));
        }
        return true;
    }

    std::string_view m_text;
    // Characters consumed so far, raised by the iterators through counter().
    std::size_t m_read = 0;
    std::vector<Frame> m_stack;
    // Nesting depth of the value being skipped; 0 when not skipping.
    std::size_t m_skip = 0;
    Key m_key = Key::Unknown;
    bool m_duplicate = false;
    std::string m_key_text;
    bool m_bool = false;
    string_t* m_string = nullptr;
    std::optional<std::string> m_folder_id, m_folder_name;
    // Points into the current item's first passkey. It stays usable while the Fido2 frame is open,
    // because no item is appended before the current one closes.
    BwFido2* m_fido_target = nullptr;
};

// RFC 7468 PEM with the PRIVATE KEY label, 64-character lines, every line ended by a line feed.
std::string private_key_pem(const std::vector<std::uint8_t>& der) {
    // `der` is the decoded key value, already checked by is_p256_pkcs8.
    return Botan::PEM_Code::encode(der.data(), der.size(), "PRIVATE KEY", 64);
}

// A key the authenticator can sign with: PKCS#8 holding an ECDSA key on P-256.
bool is_p256_pkcs8(const std::vector<std::uint8_t>& der) {
    // Any loading exception, or a key that is not ECDSA, yields false; the curve must match by
    // OID.
    try {
        Botan::DataSource_Memory source(der.data(), der.size());
        std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(source);
        const auto* ecdsa = dynamic_cast<const Botan::ECDSA_PrivateKey*>(key.get());
        return ecdsa != nullptr &&
               ecdsa->domain().get_curve_oid() == Botan::OID::from_string("secp256r1");
    } catch (const std::exception&) {
        return false;
    }
}

// Whitespace is removed first, then three Base64 forms are tried in order: standard padded,
// standard unpadded, and URL-safe unpadded. The first success wins, and nullopt comes back when
// all three fail.
std::optional<std::vector<std::uint8_t>> decode_key_value(std::string_view value) {
    const std::string compact = detail::strip_all_space(value);
    if (auto b = base64_decode(compact, Base64Alphabet::standard, Base64Padding::padded)) return b;
    if (auto b = base64_decode(compact, Base64Alphabet::standard, Base64Padding::unpadded))
        return b;
    return base64_decode(compact, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

// The credential id as the vault keeps it: URL-safe Base64 without padding. Bitwarden writes a
// UUID or "b64." followed by URL-safe Base64.
std::optional<std::string> credential_id_text(const std::string& raw) {
    // With the "b64." prefix the rest is decoded. Otherwise a UUID is encoded from its 16 bytes
    // (22 characters), and other text falls through to decoding. Trailing '=' is dropped, the
    // URL-safe alphabet is tried before the standard one, and decoding to zero bytes is refused.
    // For example, "b64.AQID" decodes to 3 bytes and comes back as "AQID".
    std::string_view id = raw;
    const bool prefixed = id.starts_with("b64.");
    if (prefixed) {
        id.remove_prefix(4);
    } else if (auto uuid = EntryId::parse(id)) {
        return base64_encode(uuid->bytes(), Base64Alphabet::url_safe, Base64Padding::unpadded);
    }
    std::string_view unpadded = id;
    while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
    auto bytes = base64_decode(unpadded, Base64Alphabet::url_safe, Base64Padding::unpadded);
    if (!bytes) bytes = base64_decode(unpadded, Base64Alphabet::standard, Base64Padding::unpadded);
    if (!bytes || bytes->empty()) return std::nullopt;
    return base64_encode(*bytes, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

// Key type, algorithm and curve are compared without case. The key value must then decode and load
// as P-256 PKCS#8, and Passkey::validate has the last word. Any failure comes back as an error,
// which the caller turns into a note.
Result<Passkey> convert_passkey(const BwFido2& f) {
    if (!detail::iequals(f.key_algorithm, "ecdsa") || !detail::iequals(f.key_curve, "p-256") ||
        !detail::iequals(f.key_type, "public-key"))
        return fail(Error::invalid_passkey_field("unsupported key: " + f.key_type + " / " +
                                                 f.key_algorithm + " / " + f.key_curve));
    const auto der = decode_key_value(f.key_value);
    if (!der) return fail(Error::invalid_passkey_field("keyValue not base64"));
    if (!is_p256_pkcs8(*der))
        return fail(Error::invalid_passkey_field("keyValue is not a PKCS#8 P-256 private key"));
    Passkey p;
    p.username = f.user_name;
    p.relying_party = f.rp_id;
    // An empty credential id is left as the Passkey default rather than refused.
    if (!f.credential_id.empty()) {
        auto id = credential_id_text(f.credential_id);
        if (!id) return fail(Error::invalid_passkey_field("credentialId is not a UUID or Base64"));
        p.credential_id = std::move(*id);
    }
    p.user_handle = f.user_handle;
    p.private_key_pem = private_key_pem(*der);
    // Each imported passkey gets a fresh random user id.
    p.generated_user_id = EntryId::new_v4().to_string();
    // Only the exact texts "1" and "true" set both flags; "True" or "yes" leave them false.
    p.flag_be = p.flag_bs = f.discoverable == "1" || f.discoverable == "true";
    if (auto valid = p.validate(); !valid) return fail(valid.error());
    return p;
}

}  // namespace

// Strips a UTF-8 byte order mark, reads the export in one SAX pass, turns folders into groups,
// then makes one entry per item of any type and files it in its folder's group or at the root.
Result<Imported> import_bitwarden_json(std::string_view text, const std::string& vault_name) {
    if (text.starts_with(detail::kUtf8Bom)) text.remove_prefix(detail::kUtf8Bom.size());
    ExportReader reader(text);
    const char* base = text.data();
    // The reader's counter is handed to both iterators, and its here() uses that count to place
    // errors.
    detail::CountingIterator first(base, base, reader.counter()),
        last(base + text.size(), base, reader.counter());
    // The strict argument requires the whole input to be one JSON value; comments are not
    // accepted.
    const bool ok = nlohmann::json::sax_parse(first, last, &reader,
                                              nlohmann::json::input_format_t::json, true, false);
    // Syntax errors are checked first. The encrypted check comes before the reader's own error, so
    // once the flag was set, that message replaces any later field error.
    if (reader.syntax_failed)
        return fail(Error::json(detail::syntax_error_text(text, reader.syntax_error_pos)));
    // An account-encrypted export carries ciphertext in every text: importing it would store
    // that ciphertext as titles and passwords.
    if (reader.encrypted)
        return fail(Error::import_parse(
            "this Bitwarden export is encrypted; export the vault again as unencrypted JSON"));
    if (!ok) return fail(Error::json(reader.error));
    auto& folders = reader.folders;
    auto& items = reader.items;

    // The vault starts empty with a blank report.
    Imported out{Vault::create(vault_name), {}};
    ImportReport& report = out.report;
    report.format = "bitwarden";

    // Folder paths in identifier order; a later folder with the same id replaces the earlier.
    std::map<std::string, std::vector<std::string>> paths;
    // A folder whose name splits into no pieces is left out, so its items go to the root.
    // bound_depth caps the depth at kMaxGroupDepth and raises `cut` when it had to fold levels.
    for (auto& [id, name] : folders) {
        bool cut = false;
        auto pieces = detail::bound_depth(detail::split_path(name), cut);
        if (pieces.empty()) continue;
        if (cut)
            report.issues.emplace_back(
                "(folder)", "folder path deeper than " + std::to_string(kMaxGroupDepth) +
                                " levels; the deeper levels were kept in the name of the last one");
        paths[id] = std::move(pieces);
    }
    detail::IdPool ids;
    detail::GroupTree tree(out.vault, ids);
    std::map<std::string, std::vector<std::size_t>> folder_groups;
    // `index_path` locates the folder's group later through tree.at. report.folders grows by the
    // path's depth only when walk returns more than zero.
    for (const auto& [id, pieces] : paths) {
        std::vector<std::size_t> index_path;
        if (tree.walk(pieces, index_path) > 0) report.folders += pieces.size();
        folder_groups.emplace(id, std::move(index_path));
    }

    // The item's own dates replace the clock times from new_entry only when they were given.
    for (auto& item : items) {
        Entry entry = detail::new_entry(ids);
        entry.title = item.name;
        if (item.created) entry.created = *item.created;
        if (item.revised) entry.modified = *item.revised;
        std::vector<std::string> notes;
        // Note lines are gathered here, since a failed passkey adds one; they are joined with line
        // feeds further down.
        if (item.notes && !item.notes->empty()) notes.push_back(*item.notes);
        if (item.login) {
            BwLogin& login = *item.login;
            entry.username = login.username.value_or("");
            entry.password = login.password.value_or("");
            if (!entry.password.empty()) ++report.with_password;
            // Only the first uri becomes the URL, and the others become fields named by their
            // 1-based position. Empty ones are skipped but keep their number: for ["a", "", "c"],
            // url is "a" and URL_3 is "c". An empty first uri leaves url empty.
            for (std::size_t i = 0; i < login.uris.size(); ++i) {
                if (login.uris[i].empty()) continue;
                if (i == 0)
                    entry.url = login.uris[i];
                else
                    entry.fields["URL_" + std::to_string(i + 1)] = FieldValue::plain(login.uris[i]);
            }
            // The code is kept even when it does not parse; the parse error is listed under the
            // item's name.
            if (login.totp && !login.totp->empty()) {
                if (auto err = detail::store_otp(entry, *login.totp, report))
                    report.issues.emplace_back(item.name, *err);
            }
            // On success the modified time is set to now, replacing revisionDate. On failure the
            // reason is kept in the notes and counted.
            if (login.first_passkey) {
                auto passkey = convert_passkey(*login.first_passkey);
                if (passkey) {
                    passkey->write_into_fields(entry.fields);
                    entry.modified = Time::now();
                    ++report.with_passkey;
                } else {
                    const std::string message = passkey.error().message();
                    notes.push_back("[unimported passkey from Bitwarden] " + message);
                    ++report.unimported_passkeys;
                    report.passkey_issues.emplace_back(item.name, message);
                }
            }
        }
        if (item.favorite) entry.tags.emplace_back("favorite");
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (i > 0) entry.notes += '\n';
            entry.notes += notes[i];
        }
        // Items with no folder id, an unknown id, or a folder left out above go to the root.
        Group* target = &out.vault.root;
        if (item.folder_id) {
            if (auto found = folder_groups.find(*item.folder_id); found != folder_groups.end())
                target = &tree.at(found->second);
        }
        target->entries.push_back(std::move(entry));
        ++report.entries;
    }
    return out;
}

}  // namespace tessarn::core::imports
