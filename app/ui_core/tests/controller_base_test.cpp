// The pieces every controller shares: one action at a time with a busy state that always clears,
// an action that stops when its controller goes and reports its failure, the dialog replies a
// flow waits for, and a failure's toast.
#include <gtest/gtest.h>
#include <QObject>
#include <QPromise>

#include <memory>
#include <optional>

#include "services/async.h"
#include "services/service_error.h"
#include "services/sync/tests/sync_test_support.h"
#include "ui_core/controller_base.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {
namespace {

// A controller with one busy state; counts its notify signal.
struct Owner : QObject {
    int changes = 0;
    BusyState state{this, [this] { ++changes; }};
};

TEST(ControllerFlight, SecondPressIsIgnoredWhileOneRunsAndTheStateClearsWhenItEnds) {
    Owner owner;
    std::optional<Flight> first = owner.state.begin(3);
    ASSERT_TRUE(*first);
    EXPECT_TRUE(owner.state.busy());
    EXPECT_TRUE(owner.state.busyWith(3));
    EXPECT_FALSE(owner.state.busyWith(4));

    const Flight second = owner.state.begin(4);
    EXPECT_FALSE(second);
    EXPECT_TRUE(owner.state.busyWith(3)) << "the refused press took the state over";

    // Handed on (into a coroutine, say): it ends once, where it ends.
    Flight moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(owner.state.busy());
    moved.land();
    EXPECT_FALSE(owner.state.busy());
    moved.land();
    EXPECT_EQ(owner.changes, 2);  // on, off

    {
        const Flight again = owner.state.begin();
        EXPECT_TRUE(owner.state.busy());
    }
    EXPECT_FALSE(owner.state.busy()) << "a flight that goes lands";
    EXPECT_EQ(owner.changes, 4);
}

TEST(ControllerFlight, AFlightOutlivingItsControllerTouchesNothing) {
    auto owner = std::make_unique<Owner>();
    Flight flight = owner->state.begin();
    ASSERT_TRUE(flight);
    owner.reset();
    flight.land();  // would write freed memory if it did not know the controller went
    EXPECT_FALSE(flight);
}

// A controller whose action holds its busy state (handed in, as the controllers do), waits for
// one step, then writes the step's value to the controller and to `sink`; it may fail before its
// first wait.
struct Acting : QObject {
    int written = 0;
    BusyState busy{this, {}};
    QCoro::Task<void> act(QFuture<int> step, int* sink, bool failAtOnce,
                          [[maybe_unused]] Flight flight) {
        const ActionGuard guard(this);
        if (failAtOnce) throw ServiceError::other("disk full");
        const int value = co_await guard(step);
        *sink = value;
        written = value;
    }
};

// An action's wait ends it quietly when its controller went meanwhile (nothing after the wait
// runs, nothing is reported); a failure, before or after a wait, is reported once and only while
// the controller lives; the busy state the action held clears however it ended.
TEST(ControllerAction, StopsWhenItsControllerWentAndReportsOnlyWhileItLives) {
    struct Row {
        const char* name;
        bool failsAtOnce;
        bool controllerGoes;
        bool stepFails;
        int sink;
        int reports;
    };
    const Row rows[] = {
        {"done", false, false, false, 7, 0},
        {"failed", false, false, true, 0, 1},
        {"failed before its wait", true, false, false, 0, 1},
        {"gone, then done", false, true, false, 0, 0},
        {"gone, then failed", false, true, true, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        synctest::ensureApp();
        auto controller = std::make_unique<Acting>();
        QPromise<int> step;
        step.start();
        int sink = 0;
        QStringList reports;
        Acting* acting = controller.get();
        const QFuture<void> running = toFuture(runAction(
            acting, acting->act(step.future(), &sink, row.failsAtOnce, acting->busy.begin()),
            [&reports](const std::exception_ptr& error) { reports << describeError(error); }));
        if (!row.failsAtOnce) {
            EXPECT_FALSE(running.isFinished());
            EXPECT_TRUE(acting->busy.busy());
        }
        if (row.controllerGoes) controller.reset();
        if (row.stepFails) {
            step.setException(std::make_exception_ptr(ServiceError::other("disk full")));
        } else {
            step.addResult(7);
        }
        step.finish();
        EXPECT_NO_THROW(synctest::await(running));
        EXPECT_EQ(sink, row.sink);
        if (controller) {
            EXPECT_EQ(controller->written, row.sink);
            EXPECT_FALSE(controller->busy.busy());
        }
        ASSERT_EQ(reports.size(), row.reports);
        if (row.reports > 0) {
            EXPECT_EQ(reports[0], describeError(ServiceError::other("disk full")));
        }
    }
}

TEST(ControllerDialogReply, AnswersOnceAndWakesTheFlowWhenDismissed) {
    QFuture<std::optional<QString>> asked;
    {
        DialogReply<std::optional<QString>> reply;
        EXPECT_FALSE(reply.waiting());
        reply.answer(QStringLiteral("early"));  // nobody asked: nothing happens

        const auto first = reply.ask();
        EXPECT_TRUE(reply.waiting());
        // A new question dismisses the one still open.
        asked = reply.ask();
        ASSERT_TRUE(first.isFinished());
        EXPECT_EQ(first.result(), std::nullopt);

        reply.answer(QStringLiteral("typed"));
        reply.answer(QStringLiteral("late"));
        ASSERT_TRUE(asked.isFinished());
        EXPECT_EQ(asked.result(), QStringLiteral("typed"));
        EXPECT_FALSE(reply.waiting());

        asked = reply.ask();
    }
    // The controller went with the question open: the flow wakes with the dismissed answer.
    ASSERT_TRUE(asked.isFinished());
    EXPECT_EQ(asked.result(), std::nullopt);

    QFuture<int> offer;
    QFuture<void> closed;
    {
        DialogReply<int> choice(-1);
        DialogReply<void> summary;
        offer = choice.ask();
        closed = summary.ask();
        EXPECT_FALSE(closed.isFinished());
    }
    ASSERT_TRUE(offer.isFinished());
    EXPECT_EQ(offer.result(), -1);
    EXPECT_TRUE(closed.isFinished());
}

TEST(ControllerFailureToast, ShowsThePrefixAndTheTypedErrorsLine) {
    QStringList shown;
    UiHooks hooks;
    hooks.toast = [&](const QString& text) { shown << text; };
    hooks.showFailure(std::make_exception_ptr(ServiceError::state("vault is locked")),
                      QStringLiteral("Export failed: "));
    hooks.showFailure(std::make_exception_ptr(ServiceError::other("disk full")));
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0], QStringLiteral("Export failed: ") +
                            describeError(ServiceError::state("vault is locked")));
    EXPECT_EQ(shown[1], describeError(ServiceError::other("disk full")));
    EXPECT_FALSE(shown[1].isEmpty());
}

}  // namespace
}  // namespace tessarn::app
