// Starts the real application under Xvfb (xcb platform, Mesa software GL) in light and dark,
// English and Spanish, and checks its first frame for the background gradient. The PNGs stay in
// the build folder.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <memory>
#include <vector>

namespace {

struct Shot {
    const char* name;
    const char* scheme;
    const char* lang;
    const char* locale;
};

// Channels within `tolerance` of `hex`.
::testing::AssertionResult near(const QImage& image, int x, int y, const char* hex,
                                int tolerance = 3) {
    const QColor got = image.pixelColor(x, y);
    const QColor want(hex);
    if (std::abs(got.red() - want.red()) <= tolerance &&
        std::abs(got.green() - want.green()) <= tolerance &&
        std::abs(got.blue() - want.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is "
                                         << got.name().toStdString() << ", expected " << hex;
}

TEST(Screenshot, FirstFrameShowsTheThemedBackground) {
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb.isEmpty()) GTEST_FAIL() << "xvfb-run is missing (package xvfb)";
    const QString harness = QStringLiteral(TESSARN_SHELL_DIR "/tessarn_screenshot");
    ASSERT_TRUE(QFileInfo(harness).isExecutable()) << harness.toStdString();

    const std::vector<Shot> shots = {
        {"light-en", "light", "en_US.UTF-8", "en"},
        {"dark-en", "dark", "en_US.UTF-8", "en"},
        {"light-es", "light", "es_ES.UTF-8", "es"},
        {"dark-es", "dark", "es_ES.UTF-8", "es"},
    };
    // Every look side by side, each on a display of its own.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const Shot& shot : shots) {
        const QString out =
            QStringLiteral(TESSARN_SHELL_DIR "/screenshot-%1.png").arg(QLatin1String(shot.name));
        QFile::remove(out);
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
        env.insert("LANG", shot.lang);
        env.insert("LC_ALL", shot.lang);
        env.remove("LANGUAGE");
        // A private session bus keeps the desktop's own appearance setting out of the test.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        process->setProcessEnvironment(env);
        const int display = 100 + static_cast<int>((getpid() * 4 + processes.size() * 197) % 800);
        process->start(xvfb, {"-a", "-n", QString::number(display), "-s", "-screen 0 1280x800x24",
                              harness, "--scheme", shot.scheme, "--size", "640x480", "--out", out});
        processes.push_back(std::move(process));
    }
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const Shot& shot = shots[i];
        SCOPED_TRACE(shot.name);
        const QString out =
            QStringLiteral(TESSARN_SHELL_DIR "/screenshot-%1.png").arg(QLatin1String(shot.name));
        QProcess& process = *processes[i];
        ASSERT_TRUE(process.waitForFinished(90000));
        const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
        ASSERT_EQ(process.exitCode(), 0)
            << output.toStdString() << process.readAllStandardError().toStdString();
        EXPECT_TRUE(output.contains("page=tessarnApp")) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("locale=%1").arg(shot.locale)))
            << output.toStdString();
        EXPECT_TRUE(output.contains("title=Tessarn")) << output.toStdString();

        QImage image(out);
        ASSERT_FALSE(image.isNull());
        const int w = image.width();
        const int h = image.height();
        ASSERT_GE(w, 100);
        if (QLatin1String(shot.scheme) == QLatin1String("dark")) {
            // Vertical: #17141F at the top to #100E17 at the bottom, the same across a row.
            EXPECT_TRUE(near(image, w / 2, 1, "#17141f"));
            EXPECT_TRUE(near(image, w / 2, h - 2, "#100e17"));
            EXPECT_TRUE(near(image, 1, h / 2, image.pixelColor(w - 2, h / 2).name().toLatin1()));
        } else {
            // Diagonal: #F4E9DD top-left, #D9E7EA bottom-right, #E8E3EF across the middle.
            EXPECT_TRUE(near(image, 1, 1, "#f4e9dd"));
            EXPECT_TRUE(near(image, w - 2, h - 2, "#d9e7ea"));
            const int mx = static_cast<int>(w * 0.45);
            const int my = static_cast<int>(h * 0.45);
            EXPECT_TRUE(near(image, mx, my, "#e8e3ef", 4));
        }
    }
}

}  // namespace
