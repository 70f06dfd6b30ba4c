// Hostile vault files and the cost of opening them, one process per open (see
// bench/hostile/run.sh):
//   tessarn_hostile_probe make <attribute|comment|pi|name|text|broken> <MiB> <out.kdbx>
//     a valid vault (password "probe", Argon2id 1 MiB x 1) whose document holds one token of
//     that size; the payload is gzip-compressed, so the file has kilobytes ("broken": a document
//     with a mismatched tag at its byte 43 and that many MiB of random letters after it)
//   tessarn_hostile_probe make3 <kind> <MiB> <out.kdbx>
//     the same document in a KDBX 3.1 file (AES-KDF, 1,000 rounds)
//   tessarn_hostile_probe kdf <MiB> <passes> <lanes> <out.kdbx>
//     a header whose key derivation asks for that much; the open fails after the derivation
//   tessarn_hostile_probe open <file> [<password>]
//     opens it with "probe" (or another password) and prints the result, seconds of wall and CPU
//     time of the open and the peak memory of the process
// The files are written by hand, so that they can hold what no writer produces; the open uses
// only the container's public interface.
#include <argon2.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>
#include <botan/mac.h>
#include <botan/system_rng.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessarn/kdbx/format/container.h"

using namespace tessarn::kdbx::format;
using Buf = std::vector<std::uint8_t>;

namespace {

void put_u16(Buf& b, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Buf& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Buf& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Buf& b, const Buf& v) { b.insert(b.end(), v.begin(), v.end()); }
void put(Buf& b, const std::string& v) { b.insert(b.end(), v.begin(), v.end()); }
Buf hex(const char* h) {
    Buf out;
    for (std::size_t i = 0; h[i] && h[i + 1]; i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
}
Buf random(std::size_t n) {
    Buf b(n);
    Botan::system_rng().randomize(b.data(), n);
    return b;
}
Buf hash(const char* algo, std::initializer_list<const Buf*> parts) {
    auto h = Botan::HashFunction::create_or_throw(algo);
    for (const Buf* p : parts) h->update(p->data(), p->size());
    auto out = h->final();
    return Buf(out.begin(), out.end());
}
Buf hmac(const Buf& key, const Buf& data) {
    auto m = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    m->set_key(key);
    m->update(data);
    auto out = m->final();
    return Buf(out.begin(), out.end());
}
Buf block_key(std::uint64_t index, const Buf& hmac_key) {
    Buf le;
    put_u64(le, index);
    return hash("SHA-512", {&le, &hmac_key});
}

void field(Buf& h, std::uint8_t id, const Buf& data) {
    h.push_back(id);
    put_u32(h, static_cast<std::uint32_t>(data.size()));
    put(h, data);
}
void item(Buf& d, std::uint8_t type, const std::string& key, const Buf& value) {
    d.push_back(type);
    put_u32(d, static_cast<std::uint32_t>(key.size()));
    put(d, key);
    put_u32(d, static_cast<std::uint32_t>(value.size()));
    put(d, value);
}

struct Header {
    Buf bytes, master_seed, iv, salt;
};

Header header(std::uint64_t memory, std::uint64_t passes, std::uint32_t lanes) {
    Header h{{}, random(32), random(16), random(32)};
    put_u32(h.bytes, 0x9AA2D903);
    put_u32(h.bytes, 0xB54BFB67);
    put_u16(h.bytes, 0);
    put_u16(h.bytes, 4);
    field(h.bytes, 2, hex("31c1f2e6bf714350be5805216afc5aff"));  // AES-256
    Buf gzip;
    put_u32(gzip, 1);
    field(h.bytes, 3, gzip);
    field(h.bytes, 4, h.master_seed);
    field(h.bytes, 7, h.iv);
    Buf kdf;
    put_u16(kdf, 0x0100);
    item(kdf, 0x42, "$UUID", hex("9e298b1956db4773b23dfc3ec6f0a1e6"));  // Argon2id
    Buf v;
    put_u64(v, passes);
    item(kdf, 0x05, "I", v);
    v.clear();
    put_u64(v, memory);
    item(kdf, 0x05, "M", v);
    v.clear();
    put_u32(v, lanes);
    item(kdf, 0x04, "P", v);
    v.clear();
    put_u32(v, 0x13);
    item(kdf, 0x04, "V", v);
    item(kdf, 0x42, "S", h.salt);
    kdf.push_back(0);
    field(h.bytes, 11, kdf);
    field(h.bytes, 0, Buf{'\r', '\n', '\r', '\n'});
    return h;
}

Buf gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    Buf out(deflateBound(&z, data.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string document(const std::string& kind, std::size_t n) {
    std::string token;
    if (kind == "attribute") token = "<Notes x=\"" + std::string(n, 'a') + "\">n</Notes>";
    if (kind == "comment") token = "<!--" + std::string(n, 'c') + "-->";
    if (kind == "pi") token = "<?pi " + std::string(n, 'p') + "?>";
    if (kind == "name") token = "<" + std::string(n, 'e') + "/>";
    if (kind == "text") token = "<Notes>" + std::string(n, 't') + "</Notes>";
    if (kind == "broken") {
        // A mismatched tag at byte 43 of the document, then text that compresses as poorly as
        // real notes: the parser refuses at once while most of the file is still to decrypt.
        std::string text(n, 'x');
        std::uint32_t seed = 1;
        for (char& c : text) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>('a' + (seed >> 16) % 26);
        }
        return "<?xml version=\"1.0\"?>\n<KeePassFile><Meta></Root><Notes>" + text +
               "</Notes></Meta></KeePassFile>";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
           "<KeePassFile><Meta><Generator>probe</Generator></Meta><Root><Group>"
           "<UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Name>Root</Name>" +
           token +
           "<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><String><Key>Title</Key><Value>t</Value>"
           "</String></Entry></Group></Root></KeePassFile>";
}

Buf vault(const std::string& kind, std::size_t n) {
    const std::uint64_t memory = 1 << 20, passes = 1;
    Header h = header(memory, passes, 1);
    // The key as a reader derives it, with the same libargon2 the container uses.
    Buf password{'p', 'r', 'o', 'b', 'e'};
    Buf once = hash("SHA-256", {&password});
    Buf composite = hash("SHA-256", {&once});
    Buf transformed(32);
    argon2id_hash_raw(static_cast<std::uint32_t>(passes), static_cast<std::uint32_t>(memory / 1024),
                      1, composite.data(), composite.size(), h.salt.data(), h.salt.size(),
                      transformed.data(), transformed.size());
    Buf one{1};
    Buf hmac_key = hash("SHA-512", {&h.master_seed, &transformed, &one});
    Buf cipher_key = hash("SHA-256", {&h.master_seed, &transformed});

    std::string payload;
    Buf inner;
    Buf id;
    put_u32(id, 3);  // ChaCha20
    field(inner, 1, id);
    field(inner, 2, random(64));
    field(inner, 0, {});
    payload.assign(inner.begin(), inner.end());
    payload += document(kind, n);
    Buf compressed = gzip(payload);
    auto mode = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/PKCS7", Botan::ENCRYPTION);
    mode->set_key(cipher_key);
    mode->start(h.iv);
    Botan::secure_vector<std::uint8_t> enc(compressed.begin(), compressed.end());
    mode->finish(enc);

    Buf file = h.bytes;
    Buf head_hash = hash("SHA-256", {&h.bytes});
    put(file, head_hash);
    put(file, hmac(block_key(~std::uint64_t{0}, hmac_key), h.bytes));
    std::uint64_t index = 0;
    for (std::size_t at = 0;; ++index) {
        const std::size_t len = std::min<std::size_t>(enc.size() - at, 1 << 20);
        Buf data(enc.begin() + static_cast<std::ptrdiff_t>(at),
                 enc.begin() + static_cast<std::ptrdiff_t>(at + len));
        Buf signed_part;
        put_u64(signed_part, index);
        put_u32(signed_part, static_cast<std::uint32_t>(len));
        put(signed_part, data);
        put(file, hmac(block_key(index, hmac_key), signed_part));
        put_u32(file, static_cast<std::uint32_t>(len));
        put(file, data);
        at += len;
        if (len == 0) break;
    }
    return file;
}

// KDBX 3.1: the key by AES-KDF, the payload after its start bytes in SHA-256 hashed blocks.
Buf vault3(const std::string& kind, std::size_t n) {
    const Buf master_seed = random(32), transform_seed = random(32), iv = random(16),
              start_bytes = random(32);
    const std::uint64_t rounds = 1000;
    Buf h;
    put_u32(h, 0x9AA2D903);
    put_u32(h, 0xB54BFB67);
    put_u32(h, 0x00030001);
    auto field3 = [&](std::uint8_t id, const Buf& data) {
        h.push_back(id);
        put_u16(h, static_cast<std::uint16_t>(data.size()));
        put(h, data);
    };
    field3(2, hex("31c1f2e6bf714350be5805216afc5aff"));  // AES-256
    Buf v;
    put_u32(v, 1);  // gzip
    field3(3, v);
    field3(4, master_seed);
    field3(5, transform_seed);
    v.clear();
    put_u64(v, rounds);
    field3(6, v);
    field3(7, iv);
    field3(8, random(32));
    field3(9, start_bytes);
    v.clear();
    put_u32(v, 2);  // Salsa20
    field3(10, v);
    field3(0, Buf{'\r', '\n', '\r', '\n'});

    Buf password{'p', 'r', 'o', 'b', 'e'};
    Buf once = hash("SHA-256", {&password});
    Buf composite = hash("SHA-256", {&once});
    auto aes = Botan::BlockCipher::create_or_throw("AES-256");
    aes->set_key(transform_seed);
    for (std::uint64_t i = 0; i < rounds; ++i)
        aes->encrypt_n(composite.data(), composite.data(), 2);
    Buf transformed = hash("SHA-256", {&composite});
    Buf cipher_key = hash("SHA-256", {&master_seed, &transformed});

    Buf compressed = gzip(document(kind, n));
    Buf plain = start_bytes;
    std::uint32_t index = 0;
    for (std::size_t at = 0;; ++index) {
        const std::size_t len = std::min<std::size_t>(compressed.size() - at, 1 << 20);
        Buf data(compressed.begin() + static_cast<std::ptrdiff_t>(at),
                 compressed.begin() + static_cast<std::ptrdiff_t>(at + len));
        put_u32(plain, index);
        put(plain, len == 0 ? Buf(32) : hash("SHA-256", {&data}));
        put_u32(plain, static_cast<std::uint32_t>(len));
        put(plain, data);
        at += len;
        if (len == 0) break;
    }
    auto mode = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/PKCS7", Botan::ENCRYPTION);
    mode->set_key(cipher_key);
    mode->start(iv);
    Botan::secure_vector<std::uint8_t> enc(plain.begin(), plain.end());
    mode->finish(enc);
    Buf file = h;
    file.insert(file.end(), enc.begin(), enc.end());
    return file;
}

// The whole file in one read: a byte-wise stream read of 200 MiB costs seconds of its own.
Buf read_whole(const char* path) {
    Buf b;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return b;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        b.resize(static_cast<std::size_t>(st.st_size));
        std::size_t at = 0;
        while (at < b.size()) {
            const ssize_t got = ::read(fd, b.data() + at, b.size() - at);
            if (got <= 0) break;
            at += static_cast<std::size_t>(got);
        }
        b.resize(at);
    }
    ::close(fd);
    return b;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write(const char* path, const Buf& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        write(argv[4], vault(argv[2], std::stoull(argv[3]) << 20));
        return 0;
    }
    if (mode == "make3" && argc == 5) {
        write(argv[4], vault3(argv[2], std::stoull(argv[3]) << 20));
        return 0;
    }
    if (mode == "kdf" && argc == 6) {
        Header h = header(std::stoull(argv[2]) << 20, std::stoull(argv[3]),
                          static_cast<std::uint32_t>(std::stoul(argv[4])));
        Buf file = h.bytes;
        put(file, hash("SHA-256", {&h.bytes}));
        put(file, random(32));  // no key was derived: the header's HMAC cannot match
        write(argv[5], file);
        return 0;
    }
    if (mode == "open" && (argc == 3 || argc == 4)) {
        const Buf file = read_whole(argv[2]);
        CompositeKey key;
        key.add_password(argc == 4 ? argv[3] : "probe");
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        auto r = read_database(file, key);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - c0;
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::printf("%s\t%.2f s wall\t%.2f s cpu\t%ld MiB peak\t%s\n", argv[2], wall, cpu,
                    u.ru_maxrss / 1024, r ? "opened" : r.error().message.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: see the comment at the top of hostile_probe.cpp\n");
    return 2;
}
