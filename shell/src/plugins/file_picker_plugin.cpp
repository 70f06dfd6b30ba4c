// File picker: Qt file dialogs (the desktop portal's chooser where the platform theme offers it).
#include <QFileDialog>
#include <QPointer>
#include <memory>

#include "../plugin_registry.h"
#include "plugins.h"
#include "tessarn/shell/channels.h"

namespace tessarn::shell {

namespace {

void runDialog(const MethodCall& call, MethodReply reply, bool save) {
    const QVariantMap args = call.arguments.toMap();
    auto* dialog = new QFileDialog(nullptr, args.value(QStringLiteral("title")).toString());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    const QStringList filters = args.value(QStringLiteral("filters")).toStringList();
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
    const QString fileName = args.value(QStringLiteral("fileName")).toString();
    if (save && !fileName.isEmpty()) dialog->selectFile(fileName);
    // Exactly one answer, whichever way the dialog ends.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [reply, answered](const QString& path) {
                         if (*answered) return;
                         *answered = true;
                         reply(MethodResponse::success(path));
                     });
    QObject::connect(dialog, &QDialog::finished, dialog, [reply, answered](int) {
        if (*answered) return;
        *answered = true;
        reply(MethodResponse::success());
    });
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
            } else {
                reply(MethodResponse::notImplemented());
            }
        });
}

}  // namespace tessarn::shell
