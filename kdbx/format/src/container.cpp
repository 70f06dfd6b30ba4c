// The file pipeline: header, key derivation, integrity checks, decryption, decompression, the
// inner header and the XML document; and the same backwards for writing KDBX 4.0.
#include <botan/mac.h>
#include <botan/mem_ops.h>

#include <algorithm>
#include <new>

#include "detail.h"

namespace tessarn::kdbx::format {

using namespace detail;

namespace {

constexpr std::size_t kBlockSize = 1024 * 1024;

struct Decrypted {
    OuterHeader header;
    SecureBytes payload;  // decompressed; the XML document starts at xml_offset
    std::size_t xml_offset = 0;
    InnerStream stream = InnerStream::None;
    SecureBytes stream_key;
    std::vector<InnerBinary> binaries;
};

SecureBytes block_key(std::uint64_t index, ByteSpan hmac_key) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(index >> (8 * i));
    return sha512(le, hmac_key, {});
}

SecureBytes header_hmac(Botan::MessageAuthenticationCode& mac, ByteSpan hmac_key, ByteSpan header) {
    auto key = block_key(~std::uint64_t{0}, hmac_key);
    mac.set_key(key.data(), key.size());
    mac.update(header.data(), header.size());
    return mac.final();
}

SecureBytes block_hmac(Botan::MessageAuthenticationCode& mac, std::uint64_t index,
                       ByteSpan hmac_key, ByteSpan data) {
    auto key = block_key(index, hmac_key);
    mac.set_key(key.data(), key.size());
    std::uint8_t prefix[12];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(index >> (8 * i));
    auto size = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) prefix[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    mac.update(prefix, sizeof prefix);
    mac.update(data.data(), data.size());
    return mac.final();
}

FormatResult<void> read_inner_header(Decrypted& d, const ReadLimits&) {
    Cursor c(d.payload);
    bool have_id = false;
    while (true) {
        std::uint8_t id = 0;
        std::uint32_t size = 0;
        ByteSpan data;
        if (!c.u8(id) || !c.u32(size) || !c.bytes(size, data))
            return corrupt("inner header is truncated");
        if (id == 0) break;
        if (id == 1) {
            if (data.size() != 4) return corrupt("inner header stream id has the wrong size");
            auto sid = load_u32(data.data());
            if (sid == 2)
                d.stream = InnerStream::Salsa20;
            else if (sid == 3)
                d.stream = InnerStream::ChaCha20;
            else if (sid == 0)
                d.stream = InnerStream::None;
            else
                return corrupt("unsupported inner stream cipher " + std::to_string(sid));
            have_id = true;
        } else if (id == 2) {
            d.stream_key.assign(data.begin(), data.end());
        } else if (id == 3) {
            if (data.empty()) return corrupt("inner header binary has no flags byte");
            InnerBinary b;
            b.flags = data[0];
            b.data.assign(data.begin() + 1, data.end());
            d.binaries.push_back(std::move(b));
        }
        // Unknown inner header fields are skipped.
    }
    if (!have_id) return corrupt("inner header has no stream cipher");
    if (d.stream != InnerStream::None && d.stream_key.empty())
        return corrupt("inner header has no stream key");
    d.xml_offset = c.position();
    return {};
}

FormatResult<Decrypted> decrypt_kdbx4(ByteSpan file, OuterHeader header, ByteSpan transformed,
                                      const ReadLimits& limits) {
    Decrypted d;
    Cursor c(file.subspan(header.size));
    ByteSpan stored_hash, stored_hmac;
    if (!c.bytes(32, stored_hash)) return corrupt("truncated file: header checksum missing");
    if (!c.bytes(32, stored_hmac)) return corrupt("truncated file: header HMAC missing");
    ByteSpan header_bytes = file.first(header.size);
    static constexpr std::uint8_t one[1] = {1};
    auto hmac_key = sha512(header.master_seed, transformed, one);
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    if (!same_bytes(header_hmac(*mac, hmac_key, header_bytes), stored_hmac)) return incorrect_key();

    Bytes ciphertext;
    for (std::uint64_t index = 0;; ++index) {
        ByteSpan hmac, data;
        std::uint32_t size = 0;
        if (!c.bytes(32, hmac) || !c.u32(size))
            return corrupt("truncated file: block " + std::to_string(index) + " is cut off");
        if (size > 0x7fffffff || !c.bytes(size, data))
            return corrupt("truncated file: block " + std::to_string(index) + " is cut off");
        if (!same_bytes(block_hmac(*mac, index, hmac_key, data), hmac))
            return corrupt("block " + std::to_string(index) +
                           " fails its integrity check (the file is damaged)");
        if (size == 0) break;
        ciphertext.insert(ciphertext.end(), data.begin(), data.end());
    }
    auto key = sha256(header.master_seed, transformed);
    auto plain = decrypt_payload(header.cipher, key, header.iv, ciphertext);
    if (!plain) return fail(plain.error());
    if (auto ok = strip_padding(header.cipher, *plain); !ok) return fail(ok.error());
    if (header.compression == Compression::GZip) {
        auto inflated = gzip_decompress(*plain, limits.max_payload);
        if (!inflated) return fail(inflated.error());
        d.payload = std::move(*inflated);
    } else {
        if (plain->size() > limits.max_payload) return corrupt("payload exceeds the size limit");
        d.payload = std::move(*plain);
    }
    d.header = std::move(header);
    if (auto ok = read_inner_header(d, limits); !ok) return fail(ok.error());
    return d;
}

FormatResult<Decrypted> decrypt_kdbx3(ByteSpan file, OuterHeader header, ByteSpan transformed,
                                      const ReadLimits& limits) {
    Decrypted d;
    auto key = sha256(header.master_seed, transformed);
    ByteSpan ciphertext = file.subspan(header.size);
    if (ciphertext.size() < 32) return corrupt("truncated file: no encrypted payload");
    auto plain = decrypt_payload(header.cipher, key, header.iv, ciphertext);
    if (!plain) return fail(plain.error());
    // The first bytes are known: a mismatch means the key is wrong.
    if (!same_bytes({plain->data(), 32}, header.stream_start_bytes)) return incorrect_key();
    if (auto ok = strip_padding(header.cipher, *plain); !ok) return fail(ok.error());

    SecureBytes joined;
    Cursor c(ByteSpan(*plain).subspan(32));
    for (std::uint32_t index = 0;; ++index) {
        std::uint32_t id = 0, size = 0;
        ByteSpan hash, data;
        if (!c.u32(id) || !c.bytes(32, hash) || !c.u32(size) || !c.bytes(size, data))
            return corrupt("truncated payload: block " + std::to_string(index) + " is cut off");
        if (id != index) return corrupt("payload blocks are out of order");
        if (size == 0) {
            if (std::any_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b != 0; }))
                return corrupt("final payload block is damaged");
            break;
        }
        if (!same_bytes(sha256(data), hash))
            return corrupt("block " + std::to_string(index) +
                           " fails its integrity check (the file is damaged)");
        joined.insert(joined.end(), data.begin(), data.end());
    }
    if (header.compression == Compression::GZip) {
        auto inflated = gzip_decompress(joined, limits.max_payload);
        if (!inflated) return fail(inflated.error());
        d.payload = std::move(*inflated);
    } else {
        if (joined.size() > limits.max_payload) return corrupt("payload exceeds the size limit");
        d.payload = std::move(joined);
    }
    d.stream = header.inner_stream;
    d.stream_key.assign(header.protected_stream_key.begin(), header.protected_stream_key.end());
    d.header = std::move(header);
    return d;
}

FormatResult<Decrypted> decrypt_file(ByteSpan file, const CompositeKey& key,
                                     const ReadLimits& limits) {
    auto composite = composite_bytes(key);
    if (!composite) return fail(composite.error());
    auto header = parse_header(file, limits);
    if (!header) return fail(header.error());
    if (header->major == 4) {
        // The checksum needs no key: damage is reported before the costly key derivation.
        if (file.size() < header->size + 32)
            return corrupt("truncated file: header checksum missing");
        if (!same_bytes(sha256(file.first(header->size)), file.subspan(header->size, 32)))
            return corrupt("header checksum mismatch (the file is damaged)");
    }
    auto transformed = transform_key(header->kdf, *composite);
    if (!transformed) return fail(transformed.error());
    if (header->major == 4) return decrypt_kdbx4(file, std::move(*header), *transformed, limits);
    return decrypt_kdbx3(file, std::move(*header), *transformed, limits);
}

template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return corrupt("out of memory");
    } catch (const std::exception& e) {
        return corrupt(std::string("internal error: ") + e.what());
    }
}

std::string_view xml_of(const Decrypted& d) {
    return {reinterpret_cast<const char*>(d.payload.data()) + d.xml_offset,
            d.payload.size() - d.xml_offset};
}

std::span<char> xml_buffer(Decrypted& d) {
    return {reinterpret_cast<char*>(d.payload.data()) + d.xml_offset,
            d.payload.size() - d.xml_offset};
}

// Parses the document in `xml`, which is modified in place.
FormatResult<Database> parse_decrypted(Decrypted& d, std::span<char> xml,
                                       const ReadLimits& limits) {
    auto inner = InnerCipher::create(d.stream, d.stream_key);
    if (!inner) return fail(inner.error());
    auto parsed = parse_document(xml, *inner, limits);
    if (!parsed) return fail(parsed.error());
    Database db;
    db.config.major_version = d.header.major;
    db.config.minor_version = d.header.minor;
    db.config.cipher = d.header.cipher;
    db.config.compression = d.header.compression;
    db.config.inner_stream = d.stream;
    db.config.kdf = d.header.kdf.settings;
    db.config.public_custom_data = d.header.public_custom_data;
    db.binaries = std::move(d.binaries);
    db.meta = std::move(parsed->meta);
    db.root = std::move(parsed->root);
    db.deleted_objects = std::move(parsed->deleted_objects);
    return db;
}

// A generous guess of the written size, so the document is built without reallocations.
std::size_t estimated_size(const Entry& e) {
    std::size_t n = 1200;
    for (const auto& s : e.strings) n += 64 + s.key.size() + s.value.text.size() * 4 / 3;
    for (const auto& h : e.history) n += estimated_size(h);
    return n;
}

std::size_t estimated_size(const Group& g) {
    std::size_t n = 800 + g.name.size() + g.notes.size();
    for (const auto& e : g.entries) n += estimated_size(e);
    for (const auto& sub : g.groups) n += estimated_size(sub);
    return n;
}

std::size_t estimated_size(const Database& db) {
    std::size_t n = 4096 + estimated_size(db.root) + db.deleted_objects.size() * 120;
    for (const auto& b : db.binaries) n += b.data.size() + 5;
    for (const auto& b : db.meta.binaries) n += b.data.size() * 4 / 3 + 64;
    for (const auto& i : db.meta.custom_icons) n += i.data.size() * 4 / 3 + 128;
    return n;
}

}  // namespace

FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key) {
    return read_database(file, key, ReadLimits{});
}

FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits) {
    return guarded([&]() -> FormatResult<Opened> {
        auto d = decrypt_file(file, key, limits);
        if (!d) return fail(d.error());
        // The copy handed out is taken before the parser rewrites the buffer in place; it is
        // wiped if the open fails (once moved into the result it is the caller's).
        std::string xml(xml_of(*d));
        struct Wipe {
            std::string& s;
            ~Wipe() { Botan::secure_scrub_memory(s.data(), s.size()); }
        } wipe{xml};
        auto db = parse_decrypted(*d, xml_buffer(*d), limits);
        if (!db) return fail(db.error());
        if (d->header.major == 3 && db->meta.header_hash &&
            !same_bytes(sha256(file.first(d->header.size)), *db->meta.header_hash))
            return corrupt("the header does not match the hash in the document (damaged file)");
        Opened opened{std::move(*db), std::move(xml)};
        return opened;
    });
}

FormatResult<std::string> read_xml(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits) {
    return guarded([&]() -> FormatResult<std::string> {
        auto d = decrypt_file(file, key, limits);
        if (!d) return fail(d.error());
        return std::string(xml_of(*d));
    });
}

FormatResult<Database> parse_xml(std::string_view xml, InnerStream stream,
                                 std::span<const std::uint8_t> stream_key,
                                 const ReadLimits& limits) {
    return guarded([&]() -> FormatResult<Database> {
        Decrypted d;
        d.header.major = 4;
        d.stream = stream;
        d.stream_key.assign(stream_key.begin(), stream_key.end());
        d.payload.assign(xml.begin(), xml.end());
        return parse_decrypted(d, xml_buffer(d), limits);
    });
}

FormatResult<Database> parse_payload(std::span<const std::uint8_t> payload,
                                     const ReadLimits& limits) {
    return guarded([&]() -> FormatResult<Database> {
        Decrypted d;
        d.header.major = 4;
        d.payload.assign(payload.begin(), payload.end());
        if (auto ok = read_inner_header(d, limits); !ok) return fail(ok.error());
        return parse_decrypted(d, xml_buffer(d), limits);
    });
}

FormatResult<std::string> write_xml(const Database& database, InnerStream stream,
                                    std::span<const std::uint8_t> stream_key) {
    return guarded([&]() -> FormatResult<std::string> {
        auto inner = InnerCipher::create(stream, stream_key);
        if (!inner) return fail(inner.error());
        std::string out;
        write_document(database, *inner, out);
        return out;
    });
}

FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key) {
    return guarded([&]() -> FormatResult<Bytes> {
        auto composite = composite_bytes(key);
        if (!composite) return fail(composite.error());
        const auto& config = database.config;

        OuterHeader header;
        header.cipher = config.cipher;
        header.compression = config.compression;
        header.master_seed.resize(32);
        random_bytes(header.master_seed.data(), 32);
        header.iv.resize(cipher_iv_size(config.cipher));
        random_bytes(header.iv.data(), header.iv.size());
        header.kdf.settings = config.kdf;
        if (config.kdf.kind == KdfKind::AesKdf) {
            header.kdf.settings.memory = 0;
            header.kdf.settings.parallelism = 0;
            header.kdf.settings.version = 0;
        }
        header.kdf.seed.resize(32);
        random_bytes(header.kdf.seed.data(), 32);
        header.public_custom_data = config.public_custom_data;
        auto header_bytes = write_header(header);
        // Never write a file this library would refuse to open.
        auto reparsed = parse_header(header_bytes, ReadLimits{});
        if (!reparsed) return fail(reparsed.error());

        auto transformed = transform_key(header.kdf, *composite);
        if (!transformed) return fail(transformed.error());
        static constexpr std::uint8_t one[1] = {1};
        auto hmac_key = sha512(header.master_seed, *transformed, one);
        auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");

        const InnerStream stream = config.inner_stream == InnerStream::Salsa20
                                       ? InnerStream::Salsa20
                                       : InnerStream::ChaCha20;
        SecureBytes stream_key(stream == InnerStream::Salsa20 ? 32 : 64);
        random_bytes(stream_key.data(), stream_key.size());

        // Inner header and document go into one buffer, wiped before it is released.
        std::string payload;
        struct Wipe {
            std::string& s;
            ~Wipe() { Botan::secure_scrub_memory(s.data(), s.size()); }
        } wipe{payload};
        payload.reserve(estimated_size(database));
        put_u8(payload, 1);
        put_u32(payload, 4);
        put_u32(payload, stream == InnerStream::Salsa20 ? 2u : 3u);
        put_u8(payload, 2);
        put_u32(payload, static_cast<std::uint32_t>(stream_key.size()));
        put_bytes(payload, stream_key);
        for (const auto& b : database.binaries) {
            if (b.data.size() >= 0x7fffffff) return corrupt("attachment too large to write");
            put_u8(payload, 3);
            put_u32(payload, static_cast<std::uint32_t>(b.data.size() + 1));
            put_u8(payload, b.flags);
            put_bytes(payload, b.data);
        }
        put_u8(payload, 0);
        put_u32(payload, 0);

        auto inner = InnerCipher::create(stream, stream_key);
        if (!inner) return fail(inner.error());
        write_document(database, *inner, payload);

        if (payload.size() > ReadLimits{}.max_payload)
            return corrupt("the vault is larger than the " +
                           std::to_string(ReadLimits{}.max_payload) + " bytes a file may hold");
        ByteSpan plain(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        SecureBytes compressed;
        if (config.compression == Compression::GZip) {
            compressed = gzip_compress(plain);
            plain = compressed;
        }
        auto cipher_key = sha256(header.master_seed, *transformed);
        auto ciphertext = encrypt_payload(config.cipher, cipher_key, header.iv, plain);

        Bytes out;
        out.reserve(header_bytes.size() + 64 + ciphertext.size() +
                    (ciphertext.size() / kBlockSize + 2) * 36);
        put_bytes(out, header_bytes);
        put_bytes(out, sha256(header_bytes));
        put_bytes(out, header_hmac(*mac, hmac_key, header_bytes));
        std::uint64_t index = 0;
        for (std::size_t pos = 0;; ++index) {
            std::size_t n = std::min(kBlockSize, ciphertext.size() - pos);
            ByteSpan chunk(ciphertext.data() + pos, n);
            put_bytes(out, block_hmac(*mac, index, hmac_key, chunk));
            put_u32(out, static_cast<std::uint32_t>(n));
            put_bytes(out, chunk);
            pos += n;
            if (n == 0) break;
        }
        return out;
    });
}

}  // namespace tessarn::kdbx::format
