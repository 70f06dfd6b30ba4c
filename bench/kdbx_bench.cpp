// The KDBX container: key derivation against libargon2 itself, and open/save of large vaults,
// side by side with keepassxc-cli on the same files.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessarn/kdbx/format/container.h"
#include "xml_stream_reader.h"

using namespace tessarn::kdbx::format;

namespace {

// The values read in the same order as the libargon2 benchmark below uses them: 10 passes, 64 MiB,
// 4 lanes, version 0x13.
const KdfSettings kDefaultKdf{KdfKind::Argon2id, 10, 64 * 1024 * 1024, 4, 0x13};
// One pass over 1 MiB in one lane keeps derivation negligible, so the 10k benchmarks time
// everything else.
const KdfSettings kFastKdf{KdfKind::Argon2id, 1, 1024 * 1024, 1, 0x13};

// The low four bytes hold n little-endian, byte 15 is 0x42 and the rest are zero. For example,
// 0x0102 gives 02 01 00 00 … 42. Entry numbers stay below 0x2710, so they never meet the group ids
// (0xfff000 + g) or the root id (0xffffff).
Uuid uuid_of(std::uint32_t n) {
    Uuid u{};
    for (int i = 0; i < 4; ++i)
        u[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    u[15] = 0x42;
    return u;
}

// The result is deterministic: the same n yields the same uuid and strings, so a history copy
// shares its entry's uuid.
Entry make_entry(std::uint32_t n) {
    Entry e;
    e.uuid = uuid_of(n);
    e.icon_id = 0;
    // All three times are equal and differ from entry to entry by n.
    e.times.creation = Timestamp{63800000000 + n};
    e.times.last_modification = Timestamp{63800000000 + n};
    e.times.last_access = Timestamp{63800000000 + n};
    auto plain = [](std::string s) { return Value{Value::Kind::Unprotected, std::move(s), {}}; };
    auto secret = [](std::string s) { return Value{Value::Kind::Protected, std::move(s), {}}; };
    std::string id = std::to_string(n);
    // The order of this list matters: index 2 is the Password that large_vault rewrites by
    // position. Password and otp are the two protected values.
    e.strings = {{"Title", plain("Bank login " + id)},
                 {"UserName", plain("user" + id + "@example.com")},
                 {"Password", secret("Tr0ub4dor&3-" + id + "-xyzzy")},
                 {"URL", plain("https://bank" + id + ".example.com/login")},
                 {"Notes", plain("Security questions: first pet, street.\nAccount " + id)},
                 {"otp", secret("otpauth://totp/Bank:" + id + "?secret=JBFHX9CSUMMI2IFV")}};
    e.tags = "bank;finance";
    return e;
}

// 10,000 entries in 10 groups; 5,000 of them carry one history version.
Database large_vault(KdfSettings kdf) {
    Database db;
    db.config.kdf = kdf;
    db.meta.database_name = "Large";
    db.meta.generator = "Tessarn";
    db.root.uuid = uuid_of(0xffffff);
    db.root.name = "Root";
    for (std::uint32_t g = 0; g < 10; ++g) {
        Group group;
        group.uuid = uuid_of(0xfff000 + g);
        group.name = "Group " + std::to_string(g);
        for (std::uint32_t i = 0; i < 1000; ++i) {
            std::uint32_t n = g * 1000 + i;
            Entry e = make_entry(n);
            // Even n gives 5,000 entries with one history copy each.
            if (n % 2 == 0) {
                Entry old = make_entry(n);
                // strings[2] is Password only because of the order in make_entry; reordering that
                // list changes which value the copy differs in.
                old.strings[2].value.text = "older-password-" + std::to_string(n);
                e.history.push_back(old);
            }
            group.entries.push_back(std::move(e));
        }
        db.root.groups.push_back(std::move(group));
    }
    return db;
}

Database small_vault(KdfSettings kdf) {
    Database db;
    db.config.kdf = kdf;
    db.root.name = "Root";
    db.root.uuid = uuid_of(1);
    db.root.entries.push_back(make_entry(2));
    return db;
}

// The key is built once, on the first call, so timed loops never rebuild it. The same password is
// the first line that run_cli pipes to keepassxc-cli.
const CompositeKey& bench_key() {
    static const CompositeKey key = [] {
        CompositeKey k;
        k.add_password("benchmark password");
        return k;
    }();
    return key;
}

// Each call overwrites the file of that name in the temp directory, so benchmarks that pass the
// same name share one file.
std::filesystem::path write_vault(const std::string& name, const Database& db) {
    auto path = std::filesystem::temp_directory_path() / ("tessarn-bench-" + name + ".kdbx");
    auto bytes = write_database(db, bench_key());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    return path;
}

// The whole file is read into memory, so the timed loops parse from memory and not from disk.
std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// libargon2 alone: the same settings, one thread per lane.
void BM_Libargon2Default(benchmark::State& state) {
    std::vector<std::uint8_t> out(32), pwd(32, 1), salt(32, 2);
    for (auto _ : state) {
        argon2_context ctx{};
        ctx.out = out.data();
        ctx.outlen = 32;
        ctx.pwd = pwd.data();
        ctx.pwdlen = 32;
        ctx.salt = salt.data();
        ctx.saltlen = 32;
        ctx.t_cost = 10;
        // libargon2 counts m_cost in KiB, so 64 × 1024 is the same 64 MiB as kDefaultKdf.
        ctx.m_cost = 64 * 1024;
        ctx.lanes = 4;
        // Lanes stay at 4 while the argument sets 1 or 4 threads, so only parallelism changes and
        // the output stays the same.
        ctx.threads = static_cast<std::uint32_t>(state.range(0));
        ctx.version = ARGON2_VERSION_13;
        if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
    }
}
BENCHMARK(BM_Libargon2Default)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenDefaultKdf(benchmark::State& state) {
    // The vault is written and read once, outside the loop; only read_database is timed.
    auto file = read_all(write_vault("default", small_vault(kDefaultKdf)));
    for (auto _ : state) {
        auto result = read_database(file, bench_key());
        // A failed open stops the benchmark, so failures are never reported as timings.
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_OpenDefaultKdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveDefaultKdf(benchmark::State& state) {
    auto db = small_vault(kDefaultKdf);
    for (auto _ : state) {
        auto result = write_database(db, bench_key());
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_SaveDefaultKdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Everything but key derivation: 10,000 entries and 5,000 history items with a trivial KDF.
void BM_Open10k(benchmark::State& state) {
    auto file = read_all(write_vault("10k", large_vault(kFastKdf)));
    for (auto _ : state) {
        auto result = read_database(file, bench_key());
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
    // The file size is reported alongside the time so the cost per byte can be judged.
    state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_Open10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The XML layer alone on the 10k document (about 14 MB), warm, in 64 KiB pieces as a file's are
// fed: our reader against expat, each with handlers that only count what they are given.
const std::string& document_10k() {
    // The document is built once for both XML benchmarks. Timing starts only inside the loops, so
    // this is the warm state the comment above describes.
    static const std::string xml = [] {
        // Protected values go through a ChaCha20 inner stream with a fixed 64-byte key, so every
        // run yields the same document.
        auto doc = write_xml(large_vault(kFastKdf), InnerStream::ChaCha20,
                             std::vector<std::uint8_t>(64, 7));
        return doc ? *doc : std::string();
    }();
    return xml;
}

// Both readers get the same pieces; a document of about 14 MB takes around 214 feeds.
constexpr std::size_t kPiece = 64 * 1024;

void BM_XmlReader10k(benchmark::State& state) {
    using namespace tessarn::kdbx::format::detail;
    // Counter adds one per element and attribute, one per end tag, and the length of each text
    // run. Its handlers always return true, so parsing never stops early, and ReportText asks for
    // the text to be delivered.
    struct Counter final : XmlHandler {
        std::size_t events = 0;
        XmlNext start_element(std::string_view, std::span<const XmlAttribute> a) override {
            events += 1 + a.size();
            return XmlNext::ReportText;
        }
        bool end_element(std::string_view) override { return ++events > 0; }
        bool characters(std::string_view t) override { return (events += t.size()) > 0; }
    };
    const std::string& xml = document_10k();
    for (auto _ : state) {
        Counter counter;
        XmlReader reader(counter, 1 << 20);
        bool ok = true;
        // Feeding stops at the first piece the reader rejects.
        for (std::size_t at = 0; ok && at < xml.size(); at += kPiece)
            ok = static_cast<bool>(reader.feed(xml.data() + at, std::min(kPiece, xml.size() - at)));
        if (!ok || !reader.finish()) state.SkipWithError("not read");
        benchmark::DoNotOptimize(counter.events);
    }
    // Reporting bytes processed turns the time into throughput, which can be compared directly
    // with expat's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_XmlReader10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Expat10k(benchmark::State& state) {
    const std::string& xml = document_10k();
    for (auto _ : state) {
        std::size_t events = 0;
        // The parser is created and freed inside each iteration, as XmlReader is, so setup cost
        // counts for both.
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, &events);
        XML_SetElementHandler(
            parser,
            [](void* u, const XML_Char*, const XML_Char** a) {
                auto& n = *static_cast<std::size_t*>(u);
                // Attributes come as a null-terminated array of name and value pairs. Counting one
                // per pair matches Counter's 1 + a.size().
                for (++n; a[0]; a += 2) ++n;
            },
            [](void* u, const XML_Char*) { ++*static_cast<std::size_t*>(u); });
        XML_SetCharacterDataHandler(parser, [](void* u, const XML_Char*, int len) {
            *static_cast<std::size_t*>(u) += static_cast<std::size_t>(len);
        });
        bool ok = true;
        for (std::size_t at = 0; ok && at < xml.size(); at += kPiece) {
            const auto n = static_cast<int>(std::min(kPiece, xml.size() - at));
            ok = XML_Parse(parser, xml.data() + at, n, XML_FALSE) == XML_STATUS_OK;
        }
        // The final call with XML_TRUE makes expat report a document left unfinished, as
        // reader.finish() does.
        if (!ok || XML_Parse(parser, nullptr, 0, XML_TRUE) != XML_STATUS_OK)
            state.SkipWithError("not read");
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_Expat10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Save10k(benchmark::State& state) {
    // The database is built once; each iteration serialises, encrypts and derives the key anew.
    auto db = large_vault(kFastKdf);
    for (auto _ : state) {
        auto result = write_database(db, bench_key());
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_Save10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the default KDF, the time here is mostly derivation plus the 10k parse measured by
// BM_Open10k.
void BM_Open10kDefaultKdf(benchmark::State& state) {
    auto file = read_all(write_vault("10k-default", large_vault(kDefaultKdf)));
    for (auto _ : state) {
        auto result = read_database(file, bench_key());
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_Open10kDefaultKdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Save10kDefaultKdf(benchmark::State& state) {
    auto db = large_vault(kDefaultKdf);
    for (auto _ : state) {
        auto result = write_database(db, bench_key());
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_Save10kDefaultKdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// keepassxc-cli on the same files: process start alone, open (ls), and open + save (add).
void run_cli(benchmark::State& state, const std::string& command) {
    // The first line answers the vault password prompt. The second answers the new entry's
    // password that add -p asks for.
    auto pw = std::filesystem::temp_directory_path() / "tessarn-bench-pw";
    std::ofstream(pw) << "benchmark password\nnew entry password\n";
    // std::system starts a shell each time, so every result includes process start;
    // BM_KeepassxcStart measures that alone.
    std::string full = command + " < " + pw.string() + " > /dev/null 2>&1";
    for (auto _ : state)
        if (std::system(full.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_KeepassxcStart(benchmark::State& state) { run_cli(state, "keepassxc-cli --version"); }
BENCHMARK(BM_KeepassxcStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepassxcOpen(benchmark::State& state, const char* name, bool default_kdf) {
    // The names match those the in-process benchmarks use, so keepassxc-cli reads the very files
    // those benchmarks timed.
    auto path =
        write_vault(name, default_kdf ? (std::string(name) == "default" ? small_vault(kDefaultKdf)
                                                                        : large_vault(kDefaultKdf))
                                      : large_vault(kFastKdf));
    // -R lists every group recursively and -q suppresses prompts on output, so the whole tree is
    // read.
    run_cli(state, "keepassxc-cli ls -q -R " + path.string());
}
BENCHMARK_CAPTURE(BM_KeepassxcOpen, default_kdf, "default", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepassxcOpen, 10k, "10k", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepassxcOpen, 10k_default_kdf, "10k-default", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// add = open + change + save; the file is written anew for every run so it does not grow.
void BM_KeepassxcOpenSave(benchmark::State& state, const char* name, bool default_kdf) {
    Database db = default_kdf ? (std::string(name) == "default" ? small_vault(kDefaultKdf)
                                                                : large_vault(kDefaultKdf))
                              : large_vault(kFastKdf);
    // The "-save" suffix keeps this writable copy apart from the files the open benchmarks use.
    auto path = write_vault(std::string(name) + "-save", db);
    auto pw = std::filesystem::temp_directory_path() / "tessarn-bench-pw";
    std::ofstream(pw) << "benchmark password\nnew entry password\n";
    std::string cmd = "keepassxc-cli add -q -p " + path.string() + " NewEntry < " + pw.string() +
                      " > /dev/null 2>&1";
    // The original bytes are written back before each run, outside the timing, so every add starts
    // from the same file.
    auto original = read_all(path);
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(original.data()),
                   static_cast<std::streamsize>(original.size()));
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("keepassxc-cli add failed");
    }
}
BENCHMARK_CAPTURE(BM_KeepassxcOpenSave, default_kdf, "default", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepassxcOpenSave, 10k, "10k", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
