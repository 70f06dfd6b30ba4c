// Bitwarden unencrypted JSON exports: folders become groups, every item an entry.
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>

#include <botan/data_src.h>
#include <map>

#include "imports/common.h"
#include "imports/groups.h"
#include "imports/json_tree.h"
#include "imports/text.h"
#include "tessarn/core/imports/imports.h"
#include "tessarn/core/passkey.h"

namespace tessarn::core::imports {

namespace {

using detail::JsonNode;

struct BwFido2 {
    std::string credential_id, key_type, key_algorithm, key_curve, key_value, rp_id, user_handle,
        user_name, discoverable;
};

struct BwLogin {
    std::optional<std::string> username, password, totp;
    std::vector<std::string> uris;
    std::optional<BwFido2> first_passkey;
};

struct BwItem {
    std::string name;
    std::optional<std::string> notes, folder_id;
    std::optional<BwLogin> login;
    bool favorite = false;
    std::optional<Time> created, revised;
};

// Reads the records out of the tree; the first failure is kept as the reader's message.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}
    std::string error;

    bool fail_at(const JsonNode& node, std::string message, bool at_end = false) {
        const auto lc =
            detail::line_column(m_text, at_end ? (node.end > 0 ? node.end - 1 : 0) : node.pos);
        error = std::move(message) + " at line " + std::to_string(lc.line) + " column " +
                std::to_string(lc.column);
        return false;
    }
    bool type_error(const JsonNode& node, const char* expected) {
        return fail_at(node, std::string("invalid type: ") + detail::json_kind_name(node.kind) +
                                 ", expected " + expected);
    }

    // Walks an object's members, refusing a listed key that appears twice.
    template <class F>
    bool members(const JsonNode& node, const char* record,
                 std::initializer_list<std::string_view> listed, F&& on_member) {
        if (node.kind != JsonNode::Kind::Object)
            return type_error(node, (std::string("struct ") + record).c_str());
        std::vector<bool> seen(listed.size(), false);
        for (const auto& [key, value] : node.members) {
            std::size_t index = 0;
            for (auto name : listed) {
                if (name == key) break;
                ++index;
            }
            if (index == listed.size()) continue;  // unknown keys are skipped whatever they hold
            if (seen[index])
                return fail_at(value, "duplicate field `" + key + "` in struct " + record);
            seen[index] = true;
            if (!on_member(key, value)) return false;
        }
        return true;
    }

    // A text where null and absence mean the same (also a null where only text is documented:
    // an export with such a null is still readable).
    bool opt_text(const JsonNode& node, std::optional<std::string>& out) {
        if (node.kind == JsonNode::Kind::Null) return true;
        if (node.kind != JsonNode::Kind::String) return type_error(node, "a string");
        out = node.text;
        return true;
    }
    bool text(const JsonNode& node, std::string& out) {
        std::optional<std::string> v;
        if (!opt_text(node, v)) return false;
        out = v.value_or(std::string());
        return true;
    }
    bool date(const JsonNode& node, std::optional<Time>& out) {
        if (node.kind == JsonNode::Kind::Null) return true;
        if (node.kind != JsonNode::Kind::String) return type_error(node, "a date-time string");
        out = Time::parse_rfc3339(node.text);
        if (!out) return fail_at(node, "invalid date-time, expected RFC 3339 with an offset");
        return true;
    }
    template <class T, class F>
    bool list(const JsonNode& node, std::vector<T>& out, F&& read_one) {
        if (node.kind == JsonNode::Kind::Null) return true;
        if (node.kind != JsonNode::Kind::Array) return type_error(node, "a sequence");
        out.reserve(node.items.size());
        for (const auto& item : node.items) {
            out.emplace_back();
            if (!read_one(item, out.back())) return false;
        }
        return true;
    }

    bool folder(const JsonNode& node, std::pair<std::string, std::string>& out) {
        std::optional<std::string> id, name;
        const bool ok = members(node, "BwFolder", {"id", "name"},
                                [&](const std::string& key, const JsonNode& v) {
                                    if (v.kind != JsonNode::Kind::String)
                                        return type_error(v, "a string");
                                    (key == "id" ? id : name) = v.text;
                                    return true;
                                });
        if (!ok) return false;
        if (!id) return fail_at(node, "missing field `id` in struct BwFolder", true);
        if (!name) return fail_at(node, "missing field `name` in struct BwFolder", true);
        out = {std::move(*id), std::move(*name)};
        return true;
    }

    bool fido2(const JsonNode& node, BwFido2& out) {
        return members(node, "BwFido2",
                       {"credentialId", "keyType", "keyAlgorithm", "keyCurve", "keyValue", "rpId",
                        "userHandle", "userName", "discoverable"},
                       [&](const std::string& key, const JsonNode& v) {
                           std::string* target = key == "credentialId"   ? &out.credential_id
                                                 : key == "keyType"      ? &out.key_type
                                                 : key == "keyAlgorithm" ? &out.key_algorithm
                                                 : key == "keyCurve"     ? &out.key_curve
                                                 : key == "keyValue"     ? &out.key_value
                                                 : key == "rpId"         ? &out.rp_id
                                                 : key == "userHandle"   ? &out.user_handle
                                                 : key == "userName"     ? &out.user_name
                                                                         : &out.discoverable;
                           return text(v, *target);
                       });
    }

    bool login(const JsonNode& node, BwLogin& out) {
        return members(
            node, "BwLogin", {"username", "password", "totp", "uris", "fido2Credentials"},
            [&](const std::string& key, const JsonNode& v) {
                if (key == "username") return opt_text(v, out.username);
                if (key == "password") return opt_text(v, out.password);
                if (key == "totp") return opt_text(v, out.totp);
                if (key == "uris")
                    return list(v, out.uris, [&](const JsonNode& u, std::string& uri) {
                        uri.clear();
                        return members(
                            u, "BwUri", {"uri"},
                            [&](const std::string&, const JsonNode& x) { return text(x, uri); });
                    });
                std::vector<BwFido2> all;
                if (!list(v, all, [&](const JsonNode& f, BwFido2& p) { return fido2(f, p); }))
                    return false;
                // Only the first passkey of a login is looked at.
                if (!all.empty()) out.first_passkey = std::move(all.front());
                return true;
            });
    }

    bool item(const JsonNode& node, BwItem& out) {
        return members(
            node, "BwItem",
            {"name", "notes", "folderId", "login", "favorite", "creationDate", "revisionDate"},
            [&](const std::string& key, const JsonNode& v) {
                if (key == "name") return text(v, out.name);
                if (key == "notes") return opt_text(v, out.notes);
                if (key == "folderId") return opt_text(v, out.folder_id);
                if (key == "favorite") {
                    if (v.kind == JsonNode::Kind::Null) return true;
                    if (v.kind != JsonNode::Kind::Bool) return type_error(v, "a boolean");
                    out.favorite = v.boolean;
                    return true;
                }
                if (key == "creationDate") return date(v, out.created);
                if (key == "revisionDate") return date(v, out.revised);
                if (v.kind == JsonNode::Kind::Null) return true;
                out.login.emplace();
                return login(v, *out.login);
            });
    }

private:
    std::string_view m_text;
};

// RFC 7468 PEM with the PRIVATE KEY label, 64-character lines, every line ended by a line feed.
std::string private_key_pem(const std::vector<std::uint8_t>& der) {
    return Botan::PEM_Code::encode(der.data(), der.size(), "PRIVATE KEY", 64);
}

// A key the authenticator can sign with: PKCS#8 holding an ECDSA key on P-256.
bool is_p256_pkcs8(const std::vector<std::uint8_t>& der) {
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

std::optional<std::vector<std::uint8_t>> decode_key_value(std::string_view value) {
    const std::string compact = detail::strip_all_space(value);
    if (auto b = detail::base64_decode(compact, false, true)) return b;
    if (auto b = detail::base64_decode(compact, false, false)) return b;
    return detail::base64_decode(compact, true, false);
}

// The credential id as the vault keeps it: URL-safe Base64 without padding. Bitwarden writes a
// UUID or "b64." followed by URL-safe Base64.
std::optional<std::string> credential_id_text(const std::string& raw) {
    std::string_view id = raw;
    const bool prefixed = id.starts_with("b64.");
    if (prefixed) {
        id.remove_prefix(4);
    } else if (auto uuid = EntryId::parse(id)) {
        return detail::base64_encode(uuid->bytes().data(), uuid->bytes().size(), true, false);
    }
    std::string_view unpadded = id;
    while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
    auto bytes = detail::base64_decode(unpadded, true, false);
    if (!bytes) bytes = detail::base64_decode(unpadded, false, false);
    if (!bytes || bytes->empty()) return std::nullopt;
    return detail::base64_encode(bytes->data(), bytes->size(), true, false);
}

Result<Passkey> convert_passkey(const BwFido2& f) {
    if (!detail::iequals_ascii(f.key_algorithm, "ecdsa") ||
        !detail::iequals_ascii(f.key_curve, "p-256") ||
        !detail::iequals_ascii(f.key_type, "public-key"))
        return fail(Error::invalid_passkey_field("unsupported key: " + f.key_type + " / " +
                                                 f.key_algorithm + " / " + f.key_curve));
    const auto der = decode_key_value(f.key_value);
    if (!der) return fail(Error::invalid_passkey_field("keyValue not base64"));
    if (!is_p256_pkcs8(*der))
        return fail(Error::invalid_passkey_field("keyValue is not a PKCS#8 P-256 private key"));
    Passkey p;
    p.username = f.user_name;
    p.relying_party = f.rp_id;
    if (!f.credential_id.empty()) {
        auto id = credential_id_text(f.credential_id);
        if (!id) return fail(Error::invalid_passkey_field("credentialId is not a UUID or Base64"));
        p.credential_id = std::move(*id);
    }
    p.user_handle = f.user_handle;
    p.private_key_pem = private_key_pem(*der);
    p.generated_user_id = EntryId::new_v4().to_string();
    p.flag_be = p.flag_bs = f.discoverable == "1" || f.discoverable == "true";
    if (auto valid = p.validate(); !valid) return fail(valid.error());
    return p;
}

}  // namespace

Result<Imported> import_bitwarden_json(std::string_view text, const std::string& vault_name) {
    if (text.starts_with(detail::kUtf8Bom)) text.remove_prefix(detail::kUtf8Bom.size());
    JsonNode root;
    std::string error;
    if (!detail::parse_json(text, root, error)) return fail(Error::json(error));

    // An account-encrypted export carries ciphertext in every text: importing it would store
    // that ciphertext as titles and passwords.
    if (root.kind == JsonNode::Kind::Object) {
        for (const auto& [key, value] : root.members)
            if (key == "encrypted" && value.kind == JsonNode::Kind::Bool && value.boolean)
                return fail(Error::import_parse(
                    "this Bitwarden export is encrypted; export the vault again as unencrypted "
                    "JSON"));
    }

    Reader reader(text);
    std::vector<std::pair<std::string, std::string>> folders;
    std::vector<BwItem> items;
    const bool ok = reader.members(
        root, "BitwardenExport", {"folders", "items"},
        [&](const std::string& key, const JsonNode& v) {
            if (key == "folders")
                return reader.list(v, folders, [&](const JsonNode& f, auto& out) {
                    return reader.folder(f, out);
                });
            return reader.list(v, items,
                               [&](const JsonNode& i, BwItem& out) { return reader.item(i, out); });
        });
    if (!ok) return fail(Error::json(reader.error));
    root = JsonNode{};

    Imported out{Vault::create(vault_name), {}};
    ImportReport& report = out.report;
    report.format = "bitwarden";

    // Folder paths in identifier order; a later folder with the same id replaces the earlier.
    std::map<std::string, std::vector<std::string>> paths;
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
    for (const auto& [id, pieces] : paths) {
        std::vector<std::size_t> index_path;
        if (tree.walk(pieces, index_path) > 0) report.folders += pieces.size();
        folder_groups.emplace(id, std::move(index_path));
    }

    for (auto& item : items) {
        Entry entry = detail::new_entry(ids);
        entry.title = item.name;
        if (item.created) entry.created = *item.created;
        if (item.revised) entry.modified = *item.revised;
        std::vector<std::string> notes;
        if (item.notes && !item.notes->empty()) notes.push_back(*item.notes);
        if (item.login) {
            BwLogin& login = *item.login;
            entry.username = login.username.value_or("");
            entry.password = login.password.value_or("");
            if (!entry.password.empty()) ++report.with_password;
            for (std::size_t i = 0; i < login.uris.size(); ++i) {
                if (login.uris[i].empty()) continue;
                if (i == 0)
                    entry.url = login.uris[i];
                else
                    entry.fields["URL_" + std::to_string(i + 1)] = FieldValue::plain(login.uris[i]);
            }
            if (login.totp && !login.totp->empty()) {
                if (auto err = detail::store_otp(entry, *login.totp, report))
                    report.issues.emplace_back(item.name, *err);
            }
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
