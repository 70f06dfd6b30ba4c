// Qt Quick's renderer: software where Mesa could only rasterise in software, OpenGL on a GPU,
// and the user's own choice untouched.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "shell_setup.h"

using tessarn::shell::chooseQuickRenderer;
using tessarn::shell::QuickRenderer;

namespace {

// One case of the table: variables added to the environment, empty files to create in the
// temporary DRI folder, and the renderer chooseQuickRenderer must return.
struct GraphicsRow {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::vector<const char*> driNodes;  // files in the stand-in for /dev/dri
    QuickRenderer expected;
};

class GraphicsChoice : public ::testing::TestWithParam<GraphicsRow> {};

TEST_P(GraphicsChoice, PicksTheRenderer) {
    const GraphicsRow& row = GetParam();
    QTemporaryDir dri;
    ASSERT_TRUE(dri.isValid());
    // Only the file names matter. A renderD128 keeps Default, while card0 alone gives Software.
    for (const char* node : row.driNodes) {
        QFile file(dri.filePath(QString::fromLatin1(node)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The environment starts empty apart from PATH, so nothing from the test process's own
    // environment reaches the choice.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin"));
    for (const auto& [key, value] : row.environment) {
        environment.insert(QString::fromLatin1(key), QString::fromLatin1(value));
    }
    EXPECT_EQ(chooseQuickRenderer(environment, dri.path()), row.expected);
}

// Short names keep each row of the table on few lines.
constexpr auto Software = QuickRenderer::Software;
constexpr auto Default = QuickRenderer::Default;

// LIBGL_ALWAYS_SOFTWARE set to 1 or Yes forces Software, but 0 does not, and GALLIUM_DRIVER
// llvmpipe also forces Software. A backend set in QT_QUICK_BACKEND or QSG_RHI_BACKEND wins even
// without a node, while an empty QT_QUICK_BACKEND counts as no choice. The last argument names
// each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, GraphicsChoice,
    ::testing::Values(
        GraphicsRow{"RenderNodeKeepsOpenGL", {}, {"card0", "renderD128"}, Default},
        GraphicsRow{"NoRenderNodeIsSoftware", {}, {}, Software},
        GraphicsRow{"CardWithoutRenderNodeIsSoftware", {}, {"card0"}, Software},
        GraphicsRow{"MesaForcedToSoftwareDespiteNode",
                    {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
                    {"renderD128"},
                    Software},
        GraphicsRow{
            "MesaForcedWithYes", {{"LIBGL_ALWAYS_SOFTWARE", "Yes"}}, {"renderD128"}, Software},
        GraphicsRow{
            "MesaNotForcedWithZero", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {"renderD128"}, Default},
        GraphicsRow{
            "LlvmpipeDriverIsSoftware", {{"GALLIUM_DRIVER", "llvmpipe"}}, {"renderD128"}, Software},
        GraphicsRow{"UserBackendRespectedWithoutNode", {{"QT_QUICK_BACKEND", "rhi"}}, {}, Default},
        GraphicsRow{"UserBackendRespectedWhenForced",
                    {{"QT_QUICK_BACKEND", "opengl"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}},
                    {},
                    Default},
        GraphicsRow{"UserRhiBackendRespected", {{"QSG_RHI_BACKEND", "opengl"}}, {}, Default},
        GraphicsRow{"EmptyUserBackendIsNoChoice", {{"QT_QUICK_BACKEND", ""}}, {}, Software}),
    [](const ::testing::TestParamInfo<GraphicsRow>& row) { return row.param.name; });

// A DRI folder that does not exist, with an empty environment, counts the same as one without a
// render node.
TEST(GraphicsChoiceMissingFolder, NoDriFolderIsSoftware) {
    EXPECT_EQ(chooseQuickRenderer(QProcessEnvironment(), QStringLiteral("/nonexistent/dri")),
              QuickRenderer::Software);
}

}  // namespace
