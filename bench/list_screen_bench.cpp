// The entry list on a vault of 10,000 entries, in its real QML layout with the real core: one
// search keystroke from the text change to the painted frame that shows its rows, and scrolling
// through the whole list one frame at a time. Software rendering in an offscreen window.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "bridge/api.h"
#include "bridge/core_lib.h"
#include "l10n/app_localizations.h"
#include "screens/list/list_screen_controller.h"
#include "services/secure_storage.h"
#include "tessarn/bridge_abi.h"
#include "tessarn/kdbx/storage.h"
#include "ui_core/app_services.h"
#include "ui_core/navigation.h"

namespace {

using namespace tessarn;

template <class T>
T wait(QFuture<T> future) {
    while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if constexpr (!std::is_void_v<T>) return future.result();
}

const char* kWords[] = {"bank", "mail", "shop", "forum", "cloud", "git", "news", "travel"};

QByteArray vaultOf10k() {
    core::Vault v = core::Vault::create("Bench");
    v.kdbx_config = core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};
    for (int n = 0; n < 10000; ++n) {
        core::Entry e;
        const char* word = kWords[n % 8];
        e.title = std::string(word) + " account " + std::to_string(n);
        e.username = n % 3 == 0 ? "" : "user" + std::to_string(n) + "@example.com";
        e.password = "correct horse battery " + std::to_string(n);
        e.url = "https://" + std::string(word) + std::to_string(n % 97) + ".example.com/login";
        e.created = core::Time::from_unix(1'700'000'000 + n);
        e.modified = e.created;
        v.root.entries.push_back(std::move(e));
    }
    auto saved = kdbx::save_bytes(v, kdbx::UnlockKey::from_password("bench"));
    return QByteArray(reinterpret_cast<const char*>(saved->data()),
                      static_cast<qsizetype>(saved->size()));
}

struct Screen {
    // What the screens reach the navigation and the toast through (keychain in memory).
    app::AppServices services{std::make_shared<app::MemorySecureStorage>()};
    QQuickView view;
    app::ListScreenController* controller = nullptr;
    QQuickItem* search = nullptr;
    QQuickItem* list = nullptr;
    int frames = 0;

    Screen() {
        services.provideTo(view.engine());
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(480, 800);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tessarn/TessarnApp.qml")));
        QObject::connect(&view, &QQuickWindow::frameSwapped, [this] { ++frames; });
        view.show();
        services.navigation().notifyUnlocked(false);
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            auto* screen = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("listScreen"));
            if (!screen) continue;
            controller = screen->findChild<app::ListScreenController*>();
            search = screen->findChild<QQuickItem*>(QStringLiteral("searchField"));
            list = screen->findChild<QQuickItem*>(QStringLiteral("entryList"));
            if (controller && !controller->loading() && list->property("count").toInt() > 0) break;
        }
        settle();
    }

    // Runs the event loop until the next frame has been painted.
    void nextFrame() {
        const int before = frames;
        view.update();
        while (frames == before) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }

    void settle() {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

Screen& screen() {
    static Screen* shared = [] {
        static int argc = 1;
        static char name[] = "list_screen_bench";
        static char* argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        new QGuiApplication(argc, argv);
        QQuickStyle::setStyle(QStringLiteral("Material"));
        app::AppLocalizations::setCurrent(app::AppLocalizationsEn());
        volatile auto linked = &bridge_content_hash;
        (void)linked;
        wait(app::CoreLib::instance().init(app::processSymbols()));
        wait(app::bridge::openVault(vaultOf10k(), QStringLiteral("Bench.kdbx"), "bench"));
        return new Screen;
    }();
    return *shared;
}

// One keystroke: the field's text changes, the core searches all 10,000 entries, the rows are
// replaced and the first frame showing them is painted. Queries grow and shrink as typing does.
void BM_SearchKeystroke(benchmark::State& state) {
    Screen& s = screen();
    const QStringList queries = {"b",    "ba",  "ban", "bank", "bank ", "bank a",
                                 "bank", "ban", "ba",  "b",    ""};
    int i = 0;
    double replies = 0;
    for (auto _ : state) {
        const QString query = queries[i++ % queries.size()];
        bool replaced = false;
        auto* model = s.controller->model();
        const auto mark = [&] { replaced = true; };
        const QList<QMetaObject::Connection> connections = {
            QObject::connect(model, &QAbstractItemModel::dataChanged, mark),
            QObject::connect(model, &QAbstractItemModel::rowsInserted, mark),
            QObject::connect(model, &QAbstractItemModel::rowsRemoved, mark)};
        QElapsedTimer t;
        t.start();
        s.search->setProperty("text", query);
        while (!replaced) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        replies += static_cast<double>(t.nsecsElapsed()) / 1e6;
        s.nextFrame();
        state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
        for (const auto& c : connections) QObject::disconnect(c);
    }
    // Of the keystroke's time, until the rows were in the model (core search and decoding).
    state.counters["rows_in_model_ms"] = replies / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(44);

// The same searches without the screen: the core's answer decoded on the UI side.
void BM_SearchCallOnly(benchmark::State& state) {
    screen();
    const QStringList queries = {"b",    "ba",  "ban", "bank", "bank ", "bank a",
                                 "bank", "ban", "ba",  "b",    ""};
    int i = 0;
    for (auto _ : state) {
        const QString query = queries[i++ % queries.size()];
        QElapsedTimer t;
        t.start();
        const auto rows = wait(app::bridge::listEntries(
            query.isEmpty() ? std::nullopt : std::optional<QString>(query)));
        benchmark::DoNotOptimize(rows.size());
        state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_SearchCallOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(44);

// Scrolling the whole list, 120 px per frame: each iteration is one frame (moving the view,
// creating or reusing the rows that come into view, painting). Reports the slowest frame too.
void BM_ScrollFrame(benchmark::State& state) {
    Screen& s = screen();
    s.search->setProperty("text", QString());
    while (s.list->property("count").toInt() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    s.settle();
    std::vector<double> times;
    double y = 0;
    for (auto _ : state) {
        const double end = s.list->property("contentHeight").toDouble() - s.list->height();
        y = y + 120 > end ? 0 : y + 120;
        QElapsedTimer t;
        t.start();
        s.list->setProperty("contentY", y - s.list->property("topMargin").toDouble());
        s.nextFrame();
        const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
        times.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    std::sort(times.begin(), times.end());
    state.counters["p99_ms"] = times[times.size() * 99 / 100] * 1000;
    state.counters["slowest_ms"] = times.back() * 1000;
}
BENCHMARK(BM_ScrollFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4600);

}  // namespace

BENCHMARK_MAIN();
