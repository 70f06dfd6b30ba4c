// The outer header of KDBX 3.x and 4.x files and the VariantDictionary of KDBX 4.
#include <map>

#include "detail.h"

namespace tessarn::kdbx::format::detail {

namespace {

// parse_header requires the first 32-bit word to equal kSignature1 and checks the second word
// against the other three constants. write_header always emits kSignature1 followed by
// kSignature2.
constexpr std::uint32_t kSignature1 = 0x9AA2D903;
constexpr std::uint32_t kSignature2 = 0xB54BFB67;
constexpr std::uint32_t kSignatureKeePass1 = 0xB54BFB65;
constexpr std::uint32_t kSignaturePre2 = 0xB54BFB66;

// Cipher identifiers are matched as 16 raw bytes by uuid_is. parse_header maps each one to a
// Cipher value; write_header maps back, writing any Cipher other than Aes256 or Twofish as
// kCipherChaCha20.
constexpr Uuid kCipherAes256 = {0x31, 0xc1, 0xf2, 0xe6, 0xbf, 0x71, 0x43, 0x50,
                                0xbe, 0x58, 0x05, 0x21, 0x6a, 0xfc, 0x5a, 0xff};
constexpr Uuid kCipherTwofish = {0xad, 0x68, 0xf2, 0x9f, 0x57, 0x6f, 0x4b, 0xb9,
                                 0xa3, 0x6a, 0xd4, 0x7a, 0xf9, 0x65, 0x34, 0x6c};
constexpr Uuid kCipherChaCha20 = {0xd6, 0x03, 0x8a, 0x2b, 0x8b, 0x6f, 0x4c, 0xb5,
                                  0xa5, 0x24, 0x33, 0x9a, 0x31, 0xdb, 0xb5, 0x9a};
// These identifiers are stored under "$UUID" in the KDF dictionary. parse_kdf accepts both AES
// identifiers as AesKdf, but write_kdf only ever writes kKdfAes, so a file read with kKdfAesKdbx3
// is written back with kKdfAes.
constexpr Uuid kKdfAes = {0xc9, 0xd9, 0xf3, 0x9a, 0x62, 0x8a, 0x44, 0x60,
                          0xbf, 0x74, 0x0d, 0x08, 0xc1, 0x8a, 0x4f, 0xea};
constexpr Uuid kKdfAesKdbx3 = {0x7c, 0x02, 0xbb, 0x82, 0x79, 0xa7, 0x4a, 0xc0,
                               0x92, 0x7d, 0x11, 0x4a, 0x00, 0x64, 0x82, 0x38};
constexpr Uuid kKdfArgon2d = {0xef, 0x63, 0x6d, 0xdf, 0x8c, 0x29, 0x44, 0x4b,
                              0x91, 0xf7, 0xa9, 0xa4, 0x03, 0xe3, 0x0a, 0x0c};
constexpr Uuid kKdfArgon2id = {0x9e, 0x29, 0x8b, 0x19, 0x56, 0xdb, 0x47, 0x73,
                               0xb2, 0x3d, 0xfc, 0x3e, 0xc6, 0xf0, 0xa1, 0xe6};

// Both major versions use the same ids. The switch in parse_header rejects the 3.x-only ids in a
// 4.x header and the 4.x-only ids in an older header.
enum Field : std::uint8_t {
    EndOfHeader = 0,
    Comment = 1,
    CipherId = 2,
    CompressionFlags = 3,
    MasterSeed = 4,
    TransformSeed = 5,
    TransformRounds = 6,
    EncryptionIv = 7,
    ProtectedStreamKey = 8,
    StreamStartBytes = 9,
    InnerRandomStreamId = 10,
    KdfParametersField = 11,
    PublicCustomData = 12,
};

// Gives field names for error messages. Any id of 13 or more, which parse_header skips as unknown,
// yields "unknown".
const char* field_name(std::uint8_t id) {
    static const char* names[] = {"EndOfHeader",
                                  "Comment",
                                  "CipherID",
                                  "CompressionFlags",
                                  "MasterSeed",
                                  "TransformSeed",
                                  "TransformRounds",
                                  "EncryptionIV",
                                  "ProtectedStreamKey",
                                  "StreamStartBytes",
                                  "InnerRandomStreamID",
                                  "KdfParameters",
                                  "PublicCustomData"};
    return id < std::size(names) ? names[id] : "unknown";
}

// Only an exact 16-byte match counts, so a longer field that begins with the right bytes still
// does not match.
bool uuid_is(ByteSpan data, const Uuid& uuid) {
    return data.size() == 16 && std::equal(data.begin(), data.end(), uuid.begin());
}

// VariantDictionary value types.
enum VdType : std::uint8_t {
    // Any other tag makes parse_variant_dictionary fail. A zero tag ends the dictionary and
    // carries no name or value.
    VdEnd = 0x00,
    VdU32 = 0x04,
    VdU64 = 0x05,
    VdBool = 0x08,
    VdI32 = 0x0C,
    VdI64 = 0x0D,
    VdString = 0x18,
    VdBytes = 0x42,
};

// The value views the buffer that was passed to parse_variant_dictionary, so an item is only
// usable while that buffer lives.
struct VdItem {
    std::uint8_t type;
    ByteSpan value;
};

// Reads a u16 version, then entries laid out as type byte, u32 name length, name, u32 value
// length, value, until a zero type byte. Every error message is prefixed with `what` so the
// caller's context shows up.
FormatResult<std::map<std::string, VdItem>> parse_variant_dictionary(ByteSpan data,
                                                                     const char* what) {
    Cursor c(data);
    std::uint16_t version = 0;
    if (!c.u16(version)) return corrupt(std::string(what) + ": truncated");
    // Only the high byte is compared: 0x0100 and 0x01ff pass, 0x0200 fails, and versions below
    // 0x0100 also pass.
    if ((version & 0xff00) > 0x0100)
        return corrupt(std::string(what) + ": unsupported version " + std::to_string(version));
    std::map<std::string, VdItem> items;
    while (true) {
        std::uint8_t type = 0;
        if (!c.u8(type)) return corrupt(std::string(what) + ": truncated");
        if (type == VdEnd) break;
        std::uint32_t name_len = 0, value_len = 0;
        ByteSpan name, value;
        // A failed read anywhere in the entry, including a length longer than the bytes left, is
        // reported as truncation.
        if (!c.u32(name_len) || !c.bytes(name_len, name) || !c.u32(value_len) ||
            !c.bytes(value_len, value))
            return corrupt(std::string(what) + ": truncated");
        // Fixed-width types must declare exactly their width, so a VdU64 with a 4-byte value is
        // rejected. Strings and byte arrays accept whatever length they declare. Because of this
        // check, later loads of numbers never read past the value.
        std::size_t need = 0;
        switch (type) {
            case VdU32:
            case VdI32: need = 4; break;
            case VdU64:
            case VdI64: need = 8; break;
            case VdBool: need = 1; break;
            case VdString:
            case VdBytes: need = value.size(); break;
            default:
                return corrupt(std::string(what) + ": unknown value type " + std::to_string(type));
        }
        if (value.size() != need) return corrupt(std::string(what) + ": value of the wrong size");
        // A repeated name overwrites the earlier entry, so the last occurrence wins.
        items[std::string(name.begin(), name.end())] = VdItem{type, value};
    }
    return items;
}

// Turns a KDBX 4 KdfParameters field into KdfParameters. A 16-byte "$UUID" and a seed "S" are
// required for every KDF. AES-KDF then needs "R"; Argon2 needs "P", "M", "I" and "V", with "K" and
// "A" optional.
FormatResult<KdfParameters> parse_kdf(ByteSpan data) {
    auto dict = parse_variant_dictionary(data, "KDF parameters");
    if (!dict) return fail(dict.error());
    // An entry counts only if both its name and its type match, so "R" stored as VdU32 instead of
    // VdU64 is treated as missing. The pointer refers into dict, which outlives every use here.
    auto get = [&](const char* name, std::uint8_t type) -> const VdItem* {
        auto it = dict->find(name);
        return it != dict->end() && it->second.type == type ? &it->second : nullptr;
    };
    KdfParameters kdf;
    auto uuid = get("$UUID", VdBytes);
    if (!uuid || uuid->value.size() != 16) return corrupt("KDF parameters: no KDF UUID");
    std::copy(uuid->value.begin(), uuid->value.end(), kdf.uuid.begin());
    auto seed = get("S", VdBytes);
    if (!seed) return corrupt("KDF parameters: no seed");
    kdf.seed.assign(seed->value.begin(), seed->value.end());
    if (uuid_is(uuid->value, kKdfAes) || uuid_is(uuid->value, kKdfAesKdbx3)) {
        // Every numeric setting is zeroed first; AES-KDF then fills only iterations.
        kdf.settings = KdfSettings{KdfKind::AesKdf, 0, 0, 0, 0};
        auto rounds = get("R", VdU64);
        if (!rounds) return corrupt("KDF parameters: no AES-KDF rounds");
        // The value is known to be 8 bytes from parse_variant_dictionary's size check.
        kdf.settings.iterations = load_u64(rounds->value.data());
        return kdf;
    }
    // Only AES-KDF and the two Argon2 identifiers are accepted; any other $UUID fails here.
    if (uuid_is(uuid->value, kKdfArgon2d))
        kdf.settings.kind = KdfKind::Argon2d;
    else if (uuid_is(uuid->value, kKdfArgon2id))
        kdf.settings.kind = KdfKind::Argon2id;
    else
        return corrupt("unsupported key derivation function");
    auto p = get("P", VdU32);
    auto m = get("M", VdU64);
    auto i = get("I", VdU64);
    auto v = get("V", VdU32);
    if (!p || !m || !i || !v) return corrupt("KDF parameters: Argon2 settings missing");
    kdf.settings.parallelism = load_u32(p->value.data());
    kdf.settings.memory = load_u64(m->value.data());
    kdf.settings.iterations = load_u64(i->value.data());
    kdf.settings.version = load_u32(v->value.data());
    // When "K" or "A" is absent, secret or associated stays as the freshly constructed kdf has it.
    if (auto k = get("K", VdBytes)) kdf.secret.assign(k->value.begin(), k->value.end());
    if (auto a = get("A", VdBytes)) kdf.associated.assign(a->value.begin(), a->value.end());
    return kdf;
}

// Writes one entry in exactly the layout that parse_variant_dictionary reads. Lengths are cast to
// 32 bits.
template <class Buffer>
void vd_put(Buffer& out, std::uint8_t type, std::string_view name, ByteSpan value) {
    put_u8(out, type);
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    put_bytes(out, value);
}

// Builds the dictionary that parse_kdf reads back, with version 0x0100. secret and associated are
// not written. Entry order differs between the two branches, which does not matter because the
// reader collects entries into a map.
Bytes write_kdf(const KdfParameters& kdf) {
    Bytes out;
    put_u16(out, 0x0100);
    // These helpers encode a number into its own buffer so it can be passed to vd_put as a byte
    // value.
    auto u32 = [](std::uint32_t v) {
        Bytes b;
        put_u32(b, v);
        return b;
    };
    auto u64 = [](std::uint64_t v) {
        Bytes b;
        put_u64(b, v);
        return b;
    };
    const auto& s = kdf.settings;
    if (s.kind == KdfKind::AesKdf) {
        vd_put(out, VdBytes, "$UUID", kKdfAes);
        vd_put(out, VdU64, "R", u64(s.iterations));
        vd_put(out, VdBytes, "S", kdf.seed);
    } else {
        // Any kind other than AesKdf and Argon2d is written as Argon2id.
        vd_put(out, VdBytes, "$UUID", s.kind == KdfKind::Argon2d ? kKdfArgon2d : kKdfArgon2id);
        vd_put(out, VdBytes, "S", kdf.seed);
        vd_put(out, VdU32, "P", u32(s.parallelism));
        vd_put(out, VdU64, "M", u64(s.memory));
        vd_put(out, VdU64, "I", u64(s.iterations));
        vd_put(out, VdU32, "V", u32(s.version));
    }
    put_u8(out, VdEnd);
    return out;
}

}  // namespace

// Checks the signature and version, then reads id/size/data fields until EndOfHeader. Fields are
// checked individually inside the loop; the required fields for the version are checked after it,
// and finally the KDF settings are checked against limits.
FormatResult<OuterHeader> parse_header(ByteSpan file, const ReadLimits& limits) {
    Cursor c(file);
    std::uint32_t sig1 = 0, sig2 = 0, version = 0;
    if (!c.u32(sig1) || !c.u32(sig2)) return corrupt("not a KDBX file (too short)");
    if (sig1 != kSignature1) return corrupt("not a KDBX file");
    // A KeePass 1 signature gets its own message. kSignaturePre2 is accepted alongside
    // kSignature2.
    if (sig2 == kSignatureKeePass1) return corrupt("KeePass 1 (KDB) files are not supported");
    if (sig2 != kSignature2 && sig2 != kSignaturePre2) return corrupt("not a KDBX file");
    if (!c.u32(version)) return corrupt("truncated header: no version");
    OuterHeader h;
    // The major version is in the high 16 bits and the minor in the low 16 bits, e.g. 0x00040001
    // gives 4.1. Accepted versions are 2.x, 3.x, 4.0 and 4.1.
    h.major = static_cast<std::uint16_t>(version >> 16);
    h.minor = static_cast<std::uint16_t>(version & 0xffff);
    // KDBX 2.x, written by the first KeePass 2 releases, has the layout of KDBX 3.
    if (h.major < 2 || h.major > 4 || (h.major == 4 && h.minor > 1))
        return corrupt("unsupported KDBX version " + std::to_string(h.major) + "." +
                       std::to_string(h.minor));
    // v4 decides both the width of the size field (4 bytes, otherwise 2) and which field ids are
    // allowed.
    const bool v4 = h.major == 4;
    bool have_cipher = false, have_compression = false, have_rounds = false, have_stream_id = false,
         have_kdf = false;
    // For 3.x the KDF is always AES-KDF, assembled from TransformSeed and TransformRounds into
    // these defaults. For 4.x the KdfParameters field replaces h.kdf whole.
    h.kdf.settings = KdfSettings{KdfKind::AesKdf, 0, 0, 0, 0};
    while (true) {
        std::uint8_t id = 0;
        std::uint32_t size = 0;
        if (!c.u8(id)) return corrupt("truncated header: field id missing");
        if (v4) {
            if (!c.u32(size)) return corrupt("truncated header: field size missing");
        } else {
            std::uint16_t size16 = 0;
            if (!c.u16(size16)) return corrupt("truncated header: field size missing");
            size = size16;
        }
        ByteSpan data;
        // The data is read before EndOfHeader is recognised, so the end field's data is consumed
        // too and counts toward h.size.
        if (!c.bytes(size, data))
            return corrupt(std::string("truncated header: field ") + field_name(id) +
                           " is cut off");
        // Checks a fixed field length, e.g. a 16-byte MasterSeed fails with "has the wrong size
        // 16".
        auto need = [&](std::size_t n) -> FormatResult<void> {
            if (data.size() != n)
                return corrupt(std::string("header field ") + field_name(id) +
                               " has the wrong size " + std::to_string(data.size()));
            return {};
        };
        // Any field that appears more than once simply overwrites the earlier value.
        if (id == EndOfHeader) break;
        switch (id) {
            case Comment: break;
            // There is no size check through need here; a cipher field of the wrong length fails
            // uuid_is and is reported as an unsupported cipher.
            case CipherId:
                if (uuid_is(data, kCipherAes256))
                    h.cipher = Cipher::Aes256;
                else if (uuid_is(data, kCipherTwofish))
                    h.cipher = Cipher::Twofish;
                else if (uuid_is(data, kCipherChaCha20))
                    h.cipher = Cipher::ChaCha20;
                else
                    return corrupt("unsupported outer cipher");
                have_cipher = true;
                break;
            case CompressionFlags: {
                if (auto r = need(4); !r) return fail(r.error());
                auto flags = load_u32(data.data());
                // Only 0 (None) and 1 (GZip) are accepted.
                if (flags > 1) return corrupt("unsupported compression " + std::to_string(flags));
                h.compression = flags == 1 ? Compression::GZip : Compression::None;
                have_compression = true;
                break;
            }
            case MasterSeed:
                if (auto r = need(32); !r) return fail(r.error());
                h.master_seed.assign(data.begin(), data.end());
                break;
            // The IV length is checked only after the loop, against the chosen cipher, because the
            // CipherId field may come after this one.
            case EncryptionIv: h.iv.assign(data.begin(), data.end()); break;
            // TransformSeed, TransformRounds, ProtectedStreamKey, StreamStartBytes and
            // InnerRandomStreamId are rejected in a 4.x header.
            case TransformSeed:
                if (v4) return corrupt("KDBX 4 header holds a KDBX 3 field");
                h.kdf.seed.assign(data.begin(), data.end());
                break;
            case TransformRounds:
                if (v4) return corrupt("KDBX 4 header holds a KDBX 3 field");
                if (auto r = need(8); !r) return fail(r.error());
                h.kdf.settings.iterations = load_u64(data.data());
                have_rounds = true;
                break;
            case ProtectedStreamKey:
                if (v4) return corrupt("KDBX 4 header holds a KDBX 3 field");
                h.protected_stream_key.assign(data.begin(), data.end());
                break;
            case StreamStartBytes:
                if (v4) return corrupt("KDBX 4 header holds a KDBX 3 field");
                if (auto r = need(32); !r) return fail(r.error());
                h.stream_start_bytes.assign(data.begin(), data.end());
                break;
            case InnerRandomStreamId: {
                if (v4) return corrupt("KDBX 4 header holds a KDBX 3 field");
                if (auto r = need(4); !r) return fail(r.error());
                auto sid = load_u32(data.data());
                // Only stream ids 0, 2 and 3 are accepted.
                if (sid == 2)
                    h.inner_stream = InnerStream::Salsa20;
                else if (sid == 3)
                    h.inner_stream = InnerStream::ChaCha20;
                else if (sid == 0)
                    h.inner_stream = InnerStream::None;
                else
                    return corrupt("unsupported inner stream cipher " + std::to_string(sid));
                have_stream_id = true;
                break;
            }
            // KdfParameters and PublicCustomData are rejected in headers before 4.x.
            case KdfParametersField: {
                if (!v4) return corrupt("KDBX 3 header holds a KDBX 4 field");
                auto kdf = parse_kdf(data);
                if (!kdf) return fail(kdf.error());
                h.kdf = std::move(*kdf);
                have_kdf = true;
                break;
            }
            case PublicCustomData: {
                if (!v4) return corrupt("KDBX 3 header holds a KDBX 4 field");
                // The dictionary is parsed only to validate it. The raw bytes are kept so
                // write_header can write them back unchanged.
                auto dict = parse_variant_dictionary(data, "public custom data");
                if (!dict) return fail(dict.error());
                h.public_custom_data.assign(data.begin(), data.end());
                break;
            }
            default:
                // Unknown fields are skipped: their size was checked like any other.
                break;
        }
    }
    // h.size is the offset just past the EndOfHeader data, i.e. the full length of the header.
    h.size = c.position();
    // These checks come after the loop because fields may arrive in any order.
    if (!have_cipher) return corrupt("header has no cipher");
    if (!have_compression) return corrupt("header has no compression flags");
    if (h.master_seed.empty()) return corrupt("header has no master seed");
    if (h.iv.size() != cipher_iv_size(h.cipher))
        return corrupt("header has no valid encryption IV");
    if (v4) {
        if (!have_kdf) return corrupt("header has no KDF parameters");
    } else {
        // A 3.x header must carry a non-empty transform seed and a rounds value. Setting the
        // AES-KDF identifier makes its h.kdf look like a 4.x AES-KDF description.
        if (h.kdf.seed.empty() || !have_rounds) return corrupt("header has no AES-KDF settings");
        h.kdf.uuid = kKdfAes;
        if (h.stream_start_bytes.empty()) return corrupt("header has no stream start bytes");
        if (!have_stream_id) return corrupt("header has no inner stream cipher");
        // The inner stream key is required only when an inner stream cipher is selected.
        if (h.inner_stream != InnerStream::None && h.protected_stream_key.empty())
            return corrupt("header has no inner stream key");
    }
    // The KDF settings must pass check_kdf against the caller's limits; an error from it is
    // returned as is.
    if (auto ok = check_kdf(h.kdf, limits); !ok) return fail(ok.error());
    return h;
}

// Always writes the 4.x layout: major 4 with h.minor, 4-byte field sizes, and KdfParameters in
// place of the 3.x fields, in a fixed field order. A header parsed from a 3.x file therefore comes
// out as 4.x.
Bytes write_header(const OuterHeader& h) {
    Bytes out;
    // The reserve is only a capacity hint; the buffer still grows if the fields need more.
    out.reserve(256 + h.public_custom_data.size());
    put_u32(out, kSignature1);
    put_u32(out, kSignature2);
    // For example, minor 1 gives 0x00040001.
    put_u32(out, 0x00040000u | h.minor);
    auto field = [&](std::uint8_t id, ByteSpan data) {
        put_u8(out, id);
        put_u32(out, static_cast<std::uint32_t>(data.size()));
        put_bytes(out, data);
    };
    field(CipherId, h.cipher == Cipher::Aes256    ? kCipherAes256
                    : h.cipher == Cipher::Twofish ? kCipherTwofish
                                                  : kCipherChaCha20);
    Bytes flags;
    put_u32(flags, h.compression == Compression::GZip ? 1u : 0u);
    field(CompressionFlags, flags);
    field(MasterSeed, h.master_seed);
    field(EncryptionIv, h.iv);
    field(KdfParametersField, write_kdf(h.kdf));
    // PublicCustomData is written only when non-empty, which matches how parse_header leaves it
    // when the field is absent.
    if (!h.public_custom_data.empty()) field(PublicCustomData, h.public_custom_data);
    // The end field carries these four bytes; parse_header reads them but does not inspect them.
    static constexpr std::uint8_t end[4] = {'\r', '\n', '\r', '\n'};
    field(EndOfHeader, end);
    return out;
}

}  // namespace tessarn::kdbx::format::detail
