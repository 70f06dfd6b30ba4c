#include "command_line.h"

#include <QUrl>

namespace tessarn::shell {

namespace {
// A link is outside input that travels over the session bus and into the vault; real ones are a
// few hundred bytes, with an image URL a few kilobytes.
constexpr qsizetype kMaxLinkLength = 16 * 1024;

QString shown(const QString& argument) {
    // One line: control characters (a pasted newline) would break it.
    QString text = argument.left(120);
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control) c = u'?';
    }
    return argument.size() > 120 ? text + QStringLiteral("…") : text;
}
}  // namespace

bool isOtpauthLink(const QString& text) {
    if (text.size() > kMaxLinkLength) return false;
    if (!text.startsWith(QLatin1String("otpauth://"), Qt::CaseInsensitive)) return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() &&
           url.scheme().compare(QLatin1String("otpauth"), Qt::CaseInsensitive) == 0;
}

CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            line.action = CommandLine::Action::Help;
        } else if (argument == QLatin1String("--version")) {
            if (line.action != CommandLine::Action::Help)
                line.action = CommandLine::Action::Version;
        } else if (isOtpauthLink(argument)) {
            line.links.append(argument);
        } else {
            // Nothing is handed over when one argument is wrong: the running window changes
            // nothing.
            CommandLine refused;
            refused.action = CommandLine::Action::Refuse;
            refused.message = QStringLiteral(
                                  "tessarn: \"%1\" is not an otpauth:// link or a known "
                                  "option (see tessarn --help)")
                                  .arg(shown(argument));
            return refused;
        }
    }
    return line;
}

QString usageText() {
    return QStringLiteral(
        "Usage: tessarn [otpauth://LINK ...]\n"
        "Starts Tessarn, or brings the running Tessarn of this session to the front.\n"
        "Each otpauth:// link opens the add-verification-code sheet once the vault is unlocked.\n"
        "\n"
        "  -h, --help     show this help\n"
        "  --version      show the version\n");
}

}  // namespace tessarn::shell
