/*
 * Asks the file-picker channel's "pickFile" method for a path, with the title and name filters. It
 * treats an empty answer as a cancel and otherwise reads the whole file off the UI thread. It
 * returns the file's name, its bytes and the path. Errors from the channel or from the read reach
 * the caller through the returned future.
 */
#include "services/file_content_picker.h"

#include <QFileInfo>
#include <QVariantMap>

#include "platform/method_channel.h"
#include "services/async.h"
#include "services/file_io.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {

QCoro::Task<std::optional<PickedContent>> platformPick(QString title, QStringList filters) {
    // The channel is built on each pick, with its default messenger.
    const MethodChannel channel(QString::fromLatin1(shell::channels::kFilePicker));
    const QVariantMap arguments{{QStringLiteral("title"), title},
                                {QStringLiteral("filters"), filters}};
    const auto call = channel.invokeMethod(QStringLiteral("pickFile"), arguments);
    const QVariant answer = co_await call;
    const QString path = answer.toString();
    if (path.isEmpty()) co_return std::nullopt;
    // The file is read in full through readRegularFile, as file work rather than on the UI thread.
    const auto reading = runFileWork([path] { return fileio::readRegularFile(path); });
    const QByteArray bytes = co_await reading;
    co_return PickedContent{QFileInfo(path).fileName(), bytes, path};
}

}  // namespace

FileContentPicker::Picker FileContentPicker::platform() {
    return [](const QString& title, const QStringList& filters) {
        return toFuture(platformPick(title, filters));
    };
}

}  // namespace tessarn::app
