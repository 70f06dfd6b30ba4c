// File picker: Qt file dialogs (the desktop portal's chooser where the platform theme offers it).
#include <QFileDialog>
#include <QPalette>
#include <QPointer>
#include <memory>

#include "../plugin_registry.h"
#include "plugins.h"
#include "tessarn/shell/channels.h"

namespace tessarn::shell {

namespace {

// The application's colour scheme, as it last said ("setColorScheme"): the dialogs follow it.
bool g_dark = false;

// The dark theme's colours for Qt's own widget dialogs.
QPalette darkPalette() {
    // Fixed colours for the dark scheme. Any role not set below keeps the value from the
    // application's default palette, which QPalette starts from.
    const QColor surface(0x1D, 0x19, 0x26);
    const QColor lowest(0x13, 0x10, 0x19);
    const QColor border(0x2A, 0x26, 0x35);
    const QColor text(0xEF, 0xED, 0xF5);
    const QColor muted(0x8D, 0x87, 0xA0);
    const QColor accent(0x9D, 0x8C, 0xFF);
    const QColor onAccent(0x17, 0x14, 0x1F);
    QPalette p;
    p.setColor(QPalette::Window, surface);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, lowest);
    p.setColor(QPalette::AlternateBase, surface);
    p.setColor(QPalette::ToolTipBase, surface);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, border);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    // Light and Midlight are the border colour made 40 and 20 percent brighter, and Mid is the
    // border itself, so bevels stay in one hue.
    p.setColor(QPalette::Light, border.lighter(140));
    p.setColor(QPalette::Midlight, border.lighter(120));
    p.setColor(QPalette::Mid, border);
    p.setColor(QPalette::Dark, lowest);
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, onAccent);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, accent);
    // The calls above set each role in every colour group. Here only the Disabled group's text
    // roles are overridden with the muted colour.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, muted);
    }
    return p;
}

void applyScheme(QFileDialog* dialog) {
    // Light mode leaves the palette untouched. g_dark is read when a dialog is built, so a scheme
    // change reaches only dialogs opened afterwards.
    if (g_dark) dialog->setPalette(darkPalette());
}

void runDialog(const MethodCall& call, MethodReply reply, bool save) {
    const QVariantMap args = call.arguments.toMap();
    // The dialog has no parent; WA_DeleteOnClose below is what frees it when it closes.
    auto* dialog = new QFileDialog(nullptr, args.value(QStringLiteral("title")).toString());
    applyScheme(dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Open accepts only an existing file; save accepts any name, a new one included.
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    const QStringList filters = args.value(QStringLiteral("filters")).toStringList();
    // Without filters the dialog keeps its default of showing every file.
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
    const QString fileName = args.value(QStringLiteral("fileName")).toString();
    // A suggested name applies to saving only; opening ignores it.
    if (save && !fileName.isEmpty()) dialog->selectFile(fileName);
    // Exactly one answer, whichever way the dialog ends.
    auto answered = std::make_shared<bool>(false);
    // Both handlers share the flag, so whichever runs first answers and the other returns. reply
    // is never called twice for one dialog.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [reply, answered](const QString& path) {
                         if (*answered) return;
                         *answered = true;
                         reply(MethodResponse::success(path));
                     });
    QObject::connect(dialog, &QDialog::finished, dialog, [reply, answered](int) {
        if (*answered) return;
        *answered = true;
        // Closing without a choice answers success with no path, not an error.
        reply(MethodResponse::success());
    });
    // open() shows the dialog and returns at once. The channel handler finishes before the user
    // chooses, and the answer comes later from the signals.
    dialog->open();
}

}  // namespace

void FilePickerPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    registrar->messenger()->setPlatformHandler(
        channels::kFilePicker, [](const MethodCall& call, MethodReply reply) {
            if (call.method == QLatin1String("pickFile")) {
                runDialog(call, std::move(reply), false);
            } else if (call.method == QLatin1String("saveFile")) {
                runDialog(call, std::move(reply), true);
            } else if (call.method == QLatin1String("setColorScheme")) {
                // Any argument other than "dark", a missing one included, selects the default
                // palette.
                g_dark = call.arguments.toString() == QLatin1String("dark");
                reply(MethodResponse::success());
            } else {
                reply(MethodResponse::notImplemented());
            }
        });
}

}  // namespace tessarn::shell
