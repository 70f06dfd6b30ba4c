// The sync steps of the application on a 10,000-entry vault under the default key derivation,
// through the bridge functions the sync engine calls: a pull of an unchanged linked file, a pull
// of a file another device changed (100 entries), a save, a master-password change, and a search
// typed while a pull runs. Builds against older trees too (no derivation counts there), so the
// same program measures the build before a change; bench/sync/run.sh runs both and
// keepassxc-cli interleaved.
//
//   sync_bench make DIR          writes DIR/vault.kdbx and DIR/remote.kdbx (password "pw")
//   sync_bench run DIR ROUNDS    prints one line per step: name, median ms, max ms, derivations
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_vault.h"
#include "tessarn/bridge/api.h"
#include "tessarn/kdbx/storage.h"
#if __has_include("tessarn/kdbx/format/key_cache.h")
#include "tessarn/kdbx/format/key_cache.h"
#define HAVE_COUNTS 1
#endif

namespace {

using namespace tessarn;
using bridge::Bytes;
using Clock = std::chrono::steady_clock;

core::Vault make_vault() { return bench::make_bench_vault({.history = true}); }

Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
    std::exit(1);
}

std::uint64_t derivations() {
#ifdef HAVE_COUNTS
    return kdbx::format::key_derivations_on_this_thread();
#else
    return 0;
#endif
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct Samples {
    std::vector<double> ms;
    std::uint64_t derived = 0;
};
std::map<std::string, Samples> g_samples;
std::vector<std::string> g_order;

template <class F>
void timed(const std::string& name, F&& f) {
    if (!g_samples.count(name)) g_order.push_back(name);
    const std::uint64_t before = derivations();
    const auto start = Clock::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    g_samples[name].ms.push_back(ms);
    g_samples[name].derived += derivations() - before;
}

template <class T>
T ok(bridge::Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().message());
    return std::move(*r);
}

// Builds whose merge counts what the remote lacks need no check merge after a pull.
template <class Summary>
constexpr bool kCountsWhatTheRemoteLacks = requires(Summary s) {
    s.remote_lacks;
};

std::size_t search() {
    return ok(bridge::list_entries(std::string("bank")), "list_entries").size();
}

int make(const std::string& dir) {
    core::Vault v = make_vault();
    const auto key = kdbx::UnlockKey::from_password("pw");
    auto file = kdbx::save_bytes(v, key);
    if (!file) die(file.error().message());
    write(dir + "/vault.kdbx", *file);
    // Another device changed 100 entries: a new password each, later modified.
    int changed = 0;
    for (core::Entry* e : v.all_entries_mut()) {
        if (changed++ % 100 != 0) continue;
        e->history.push_back(*e);
        e->password = "changed elsewhere";
        e->modified = core::Time::from_unix(1'800'000'000);
    }
    auto remote = kdbx::save_bytes(v, key);
    if (!remote) die(remote.error().message());
    write(dir + "/remote.kdbx", *remote);
    return 0;
}

int run(const std::string& dir, int rounds) {
    const Bytes vault = read(dir + "/vault.kdbx");
    const Bytes remote = read(dir + "/remote.kdbx");
    if (vault.empty() || remote.empty()) die("run make first");
    for (int round = 0; round < rounds; ++round) {
        timed("unlock (open_vault)", [&] { ok(bridge::open_vault(vault, "pw", "Bench"), "open"); });
        timed("search, idle", [&] { search(); });
        // The silent pull after an unlock: the linked file is the ancestor.
        timed("pull, linked file unchanged (bridge merge)",
              [&] { ok(bridge::merge_with_remote(vault, std::optional<Bytes>(vault)), "pull"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Another device changed 100 entries; the engine merges, then checks what the remote
        // lacks (a second merge with the remote as its own ancestor). A search typed meanwhile.
        std::vector<double> latencies;
        std::thread pull([&] {
            bridge::MergeSummary pulled;
            timed("pull, 100 entries changed: merge", [&] {
                pulled = ok(bridge::merge_with_remote(remote, std::optional<Bytes>(vault)), "pull");
            });
            if constexpr (!kCountsWhatTheRemoteLacks<bridge::MergeSummary>) {
                timed("pull, 100 entries changed: the check after it", [&] {
                    ok(bridge::merge_with_remote(remote, std::optional<Bytes>(remote)), "check");
                });
            }
        });
        const auto pull_start = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (latencies.size() < 3 ||
               std::chrono::duration<double>(Clock::now() - pull_start).count() < 0.5) {
            const auto start = Clock::now();
            search();
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (latencies.size() >= 3 && !pull.joinable()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::chrono::duration<double>(Clock::now() - pull_start).count() > 30) break;
        }
        pull.join();
        std::sort(latencies.begin(), latencies.end());
        g_samples["search during that pull (longest)"].ms.push_back(latencies.back());
        if (round == 0) g_order.push_back("search during that pull (longest)");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        timed("save, next key ready", [&] { ok(bridge::save_vault(), "save"); });
        timed("save right after a save", [&] { ok(bridge::save_vault(), "save"); });
        timed("master password change + save", [&] {
            auto changed = bridge::change_master_password("pw", "pw2");
            if (!changed) die(changed.error().message());
            ok(bridge::save_vault(), "save");
        });
        bridge::lock_vault();
    }
    // Memory over ten pulls and saves in one session.
    ok(bridge::open_vault(vault, "pw", "Bench"), "open");
    const long after_open = rss_kib();
    long first = 0, last = 0;
    for (int i = 0; i < 10; ++i) {
        ok(bridge::merge_with_remote(remote, std::optional<Bytes>(vault)), "pull");
        ok(bridge::save_vault(), "save");
        last = rss_kib();
        if (i == 0) first = last;
    }
    bridge::lock_vault();
    std::printf("%-48s %10s %10s %12s\n", "step", "median ms", "max ms", "derivations");
    for (const std::string& name : g_order) {
        Samples& s = g_samples[name];
        std::sort(s.ms.begin(), s.ms.end());
        std::printf("%-48s %10.0f %10.0f %12.1f\n", name.c_str(), s.ms[s.ms.size() / 2],
                    s.ms.back(), static_cast<double>(s.derived) / static_cast<double>(s.ms.size()));
    }
    std::printf("RSS after open %ld MiB, after 1 pull+save %ld MiB, after 10 %ld MiB\n",
                after_open / 1024, first / 1024, last / 1024);
#ifndef HAVE_COUNTS
    std::printf("(derivations not counted in this build)\n");
#endif
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "make") == 0) return make(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "run") == 0) return run(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: sync_bench make DIR | run DIR ROUNDS\n");
    return 2;
}
