// Bridge calls on a vault of 10,000 entries, measured end to end through bridge_dispatch: argument
// buffer, decoding, the worker pool, the function, the encoded reply and the post function.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "bench_vault.h"
#include "tessarn/bridge/records.h"
#include "tessarn/bridge/session.h"
#include "tessarn/bridge_abi.h"

namespace {

using tessarn::bridge::Bytes;

std::mutex g_mutex;
std::condition_variable g_cv;
std::size_t g_reply_size = 0;
std::uint8_t g_status = 0;
bool g_replied = false;

bool post(TessarnPort, TessarnMessage* message) {
    const auto& ext = message->value.as_external_bytes;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reply_size = static_cast<std::size_t>(ext.length);
        g_status = ext.length > 0 ? ext.data[0] : 0xff;
        g_replied = true;
    }
    ext.finalizer(ext.peer);
    g_cv.notify_one();
    return true;
}

// The reply's size; 0 when the call did not succeed (a failed call must not be timed as one).
std::size_t call(std::int32_t id, const Bytes& args) {
    const auto n = static_cast<std::int32_t>(args.size());
    std::uint8_t* buffer = bridge_bytes_new(n);
    if (n > 0) std::memcpy(buffer, args.data(), args.size());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_replied = false;
    }
    bridge_dispatch(id, 1, buffer, n, n);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait(lock, [] { return g_replied; });
    return g_status == TESSARN_REPLY_SUCCESS ? g_reply_size : 0;
}

tessarn::core::Vault make_vault() {
    return tessarn::bench::make_bench_vault({.recovery_codes = true});
}

// As open_vault leaves the session: the list prepared on its worker thread, then installed.
void install(tessarn::core::Vault v) {
    using namespace tessarn;
    auto fresh = std::make_unique<bridge::UnlockedVault>(std::move(v), "pw", "Bench");
    bridge::prepare_entry_list(*fresh);
    auto guard = bridge::vault_session().lock();
    guard.slot() = std::move(fresh);
    bridge_store_post_function(&post);
}

std::string setup_vault() {
    static std::string some_id;
    if (!some_id.empty()) return some_id;
    auto v = make_vault();
    some_id = v.root.groups[5].entries[500].id.to_string();
    install(std::move(v));
    return some_id;
}

void run(benchmark::State& state, std::int32_t id, const Bytes& a) {
    for (auto _ : state) {
        if (call(id, a) == 0) {
            state.SkipWithError("the call failed");
            break;
        }
    }
}

template <class... T>
Bytes args(const T&... values) {
    Bytes out;
    tessarn::bridge::Writer w(out);
    (tessarn::bridge::encode(w, values), ...);
    return out;
}

void BM_ListEntriesNoQuery(benchmark::State& state) {
    setup_vault();
    const Bytes a = args(std::optional<std::string>());
    run(state, TESSARN_BRIDGE_FN_LIST_ENTRIES, a);
}
BENCHMARK(BM_ListEntriesNoQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListEntriesQuery(benchmark::State& state) {
    setup_vault();
    const Bytes a = args(std::optional<std::string>("bank login"));
    run(state, TESSARN_BRIDGE_FN_LIST_ENTRIES, a);
}
BENCHMARK(BM_ListEntriesQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListEntriesUnicodeQuery(benchmark::State& state) {
    setup_vault();
    const Bytes a = args(std::optional<std::string>("B\xc3\x84NK"));
    run(state, TESSARN_BRIDGE_FN_LIST_ENTRIES, a);
}
BENCHMARK(BM_ListEntriesUnicodeQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Entry(benchmark::State& state) {
    const Bytes a = args(setup_vault());
    run(state, TESSARN_BRIDGE_FN_ENTRY, a);
}
BENCHMARK(BM_Entry)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first list after an unlock: a vault just installed, as open_vault leaves it.
void BM_FirstListAfterUnlock(benchmark::State& state) {
    setup_vault();
    const auto fresh = make_vault();
    const Bytes a = args(std::optional<std::string>());
    for (auto _ : state) {
        state.PauseTiming();
        install(fresh);
        state.ResumeTiming();
        if (call(TESSARN_BRIDGE_FN_LIST_ENTRIES, a) == 0) {
            state.SkipWithError("the call failed");
            break;
        }
    }
}
BENCHMARK(BM_FirstListAfterUnlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the unlock spends on preparing the list (on open_vault's worker thread, before the list
// screen asks), on a vault that was just built.
void BM_PrepareListAtUnlock(benchmark::State& state) {
    const auto built = make_vault();
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<tessarn::bridge::UnlockedVault>(built, "pw", "Bench");
        state.ResumeTiming();
        tessarn::bridge::prepare_entry_list(*fresh);
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareListAtUnlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
