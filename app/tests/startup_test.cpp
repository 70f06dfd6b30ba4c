// Start-up: a core that cannot be bound leads to the failure page with the error; a core that
// answers leads to the application.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>

#include "engine_view_controller.h"
#include "platform/method_channel.h"
#include "platform/otpauth_link.h"
#include "src/app_runtime.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

// Deriving from WithGuiApp first means the base constructor creates the GUI application before the
// window and controller members, which need it.
class StartupTest : public ::testing::Test, public WithGuiApp {
protected:
    // Resets the fake core and the otpauth link for every test, so the calls, replies and
    // initialized flag a test sees come only from its own start-up.
    void SetUp() override {
        ensureGuiApp();
        fake_core::reset();
        window.resize(480, 640);
        controller.installInto(&window);
        OtpauthLink::resetForTests();
    }
    // Clears the platform messenger so no test leaves one behind for the next.
    void TearDown() override { setPlatformMessenger(nullptr); }
    // Starts a runtime over the fake core's symbols and runs the event loop until it leaves
    // Page::None or 10 seconds pass; on time-out the page returned is still None. The runtime is
    // kept in `last` for checks on its failure trace.
    AppRuntime::Page run(CoreLib& binding) {
        auto* runtime = new AppRuntime(&controller, binding, &controller);
        runtime->start(fake_core::resolver());
        QElapsedTimer timer;
        timer.start();
        while (runtime->page() == AppRuntime::Page::None && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        last = runtime;
        return runtime->page();
    }
    // The error panel's text, or an empty string when there is no root item or no object named
    // errorPanelText.
    QString panelText() {
        auto* root = controller.rootItem();
        if (!root) return {};
        auto* panel = root->findChild<QObject*>("errorPanelText");
        return panel ? panel->property("text").toString() : QString();
    }

    QQuickWindow window;
    tessarn::shell::EngineViewController controller;
    CoreLib lib;
    AppRuntime* last = nullptr;
};

TEST_F(StartupTest, ContentHashMismatchShowsTheFailurePageWithTheError) {
    // Any hash other than the expected one is a mismatch; adding one guarantees it differs.
    fake_core::state().contentHash = CoreLib::kContentHash + 1;
    ASSERT_EQ(run(lib), AppRuntime::Page::CoreInitFailed);
    ASSERT_NE(controller.rootItem(), nullptr);
    EXPECT_EQ(controller.rootItem()->objectName(), "coreInitFailedApp");
    const QString text = panelText();
    EXPECT_TRUE(text.startsWith("Bad state: content hash")) << text.toStdString();
    EXPECT_TRUE(text.contains("\n\n"));
    EXPECT_FALSE(last->failureTrace().isEmpty());
    auto* title = controller.rootItem()->findChild<QObject*>("title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), "Native runtime failed to start");
    // Screen readers get the error and the trace, which a read-only text edit does not expose.
    auto* panel = qobject_cast<QQuickItem*>(
        controller.rootItem()->findChild<QObject*>(QStringLiteral("errorPanelText")));
    ASSERT_NE(panel, nullptr);
    QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(panel);
    ASSERT_NE(readable, nullptr);
    EXPECT_EQ(readable->role(), QAccessible::StaticText);
    EXPECT_TRUE(readable->text(QAccessible::Name).startsWith("Bad state: content hash"));
    EXPECT_EQ(readable->text(QAccessible::Description), last->failureTrace());
    // Nothing else starts: no call reached the core, no otpauth handler.
    EXPECT_TRUE(fake_core::state().calls.empty());
}

TEST_F(StartupTest, MissingEntryPointsShowTheFailurePage) {
    // The resolver returns null for names in missingSymbols, so this entry point cannot be bound.
    fake_core::state().missingSymbols = {"bridge_init_runtime_api"};
    ASSERT_EQ(run(lib), AppRuntime::Page::CoreInitFailed);
    EXPECT_TRUE(panelText().startsWith("Failed to lookup symbol: bridge_init_runtime_api"));
}

TEST_F(StartupTest, AFailingStateProbeShowsTheFailurePage) {
    // init_app still succeeds with a lone zero byte; every later call, the state probe, gets
    // status byte 3 with a message, which the page is expected to show as CoreFault(...).
    fake_core::state().reply = [](const fake_core::Call& call) -> std::optional<QByteArray> {
        if (call.id == TESSARN_BRIDGE_FN_INIT_APP) return QByteArray(1, '\0');
        WireWriter w;
        w.writeU8(3);
        w.writeString("session lock poisoned");
        return w.take();
    };
    ASSERT_EQ(run(lib), AppRuntime::Page::CoreInitFailed);
    EXPECT_TRUE(panelText().startsWith("CoreFault(session lock poisoned)"));
}

TEST_F(StartupTest, AnsweringCoreShowsTheApplication) {
    // With reset's default replies, init_app succeeds and state answers seven zero bytes, so the
    // runtime reaches the application and its unlock screen.
    ASSERT_EQ(run(lib), AppRuntime::Page::App);
    ASSERT_NE(controller.rootItem(), nullptr);
    EXPECT_EQ(controller.rootItem()->objectName(), "tessarnApp");
    EXPECT_EQ(window.title(), "Tessarn");
    EXPECT_NE(controller.rootItem()->findChild<QObject*>("unlockScreen"), nullptr);
    EXPECT_NE(controller.rootItem()->findChild<QObject*>("backgroundGradient"), nullptr);
    EXPECT_TRUE(OtpauthLink::initialized());
    // The probe: init_app first, then one state call.
    const auto& calls = fake_core::state().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, TESSARN_BRIDGE_FN_INIT_APP);
    EXPECT_EQ(calls[1].id, TESSARN_BRIDGE_FN_STATE);
}

}  // namespace
