/*
 * Turns the tessarn command line into a CommandLine: an action (run, help or version, or refuse)
 * plus otpauth links and at most one vault path. Each positional argument is classified in order,
 * first as an otpauth link, then as a vault file checked on disk by its KDBX signature. The first
 * argument that fails ends parsing with a one-line refusal. Parser builds the same option set for
 * both parsing and the usage text.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QtEndian>

namespace tessarn::shell {

namespace {
// A link is outside input that travels over the session bus and into the vault; real ones are a
// few hundred bytes, with an image URL a few kilobytes.
constexpr qsizetype kMaxLinkLength = 16 * 1024;
// The two signatures every KDBX file (KeePass 2) starts with.
constexpr quint32 kKdbxSignature1 = 0x9AA2D903;
constexpr quint32 kKdbxSignature2 = 0xB54BFB67;

// Keeps the first 120 characters, turns control characters into '?', and adds an ellipsis only
// when text was cut: a 130-character argument becomes 120 characters plus '…'.
QString shown(const QString& argument) {
    // One line: control characters (a pasted newline) would break it.
    QString text = argument.left(120);
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control) c = u'?';
    }
    return argument.size() > 120 ? text + QStringLiteral("…") : text;
}

// Keeps the option objects next to the parser because isSet is asked with the same instances that
// were added.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show the options and end.")};
    QCommandLineOption version{QStringList{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and end.")};
    Parser() {
        parser.setApplicationDescription(QStringLiteral(
            "Starts Tessarn, or brings the running Tessarn of this session to the front.\n"
            "Each otpauth:// link opens the add-verification-code sheet once the vault is "
            "unlocked;\na vault file opens the unlock screen on that file."));
        parser.addOption(help);
        parser.addOption(version);
        parser.addPositionalArgument(QStringLiteral("otpauth-link"),
                                     QStringLiteral("An otpauth:// link to add as a one-time "
                                                    "code."),
                                     QStringLiteral("[otpauth://LINK ...]"));
        parser.addPositionalArgument(QStringLiteral("vault"),
                                     QStringLiteral("A KeePass vault (.kdbx) to open, as a path "
                                                    "or a file:// URI."),
                                     QStringLiteral("[VAULT.kdbx]"));
    }
};

CommandLine refused(const QString& message) {
    CommandLine line;
    line.action = CommandLine::Action::Refuse;
    line.message = QStringLiteral("tessarn: ") + message;
    return line;
}
}  // namespace

QStringList CommandLine::uris() const {
    QStringList out = links;
    if (!vaultFile.isEmpty()) out << QUrl::fromLocalFile(vaultFile).toString(QUrl::FullyEncoded);
    return out;
}

bool isOtpauthLink(const QString& text) {
    // The length cap comes first, so oversized text is never parsed as a URL.
    if (text.size() > kMaxLinkLength) return false;
    if (!text.startsWith(QLatin1String("otpauth://"), Qt::CaseInsensitive)) return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() &&
           url.scheme().compare(QLatin1String("otpauth"), Qt::CaseInsensitive) == 0;
}

QString vaultFilePath(const QString& argument, const QString& workingDirectory, QString* why) {
    auto no = [why](const QString& reason) {
        if (why) *why = reason;
        return QString();
    };
    QString path = argument;
    // A file: URI must be valid, local and without a host; any other text containing :// is
    // refused, so foreign schemes never reach the disk checks.
    if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(argument, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty())
            return no(QStringLiteral("is not a file on this computer"));
        path = url.toLocalFile();
    } else if (argument.contains(QLatin1String("://"))) {
        return no(QStringLiteral("is not an otpauth:// link or a vault file"));
    }
    if (path.isEmpty()) return no(QStringLiteral("is not a vault file"));
    // Relative paths are resolved against the given working directory, not the process's current
    // one.
    const QFileInfo info(QDir(workingDirectory).absoluteFilePath(path));
    if (!info.exists()) return no(QStringLiteral("does not exist"));
    if (!info.isFile()) return no(QStringLiteral("is not a file"));
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) return no(QStringLiteral("cannot be read"));
    const QByteArray head = file.read(8);
    // A file shorter than 8 bytes is refused like a wrong signature; both words are read
    // little-endian.
    if (head.size() < 8 || qFromLittleEndian<quint32>(head.constData()) != kKdbxSignature1 ||
        qFromLittleEndian<quint32>(head.constData() + 4) != kKdbxSignature2) {
        return no(QStringLiteral("is not a KeePass vault file"));
    }
    // cleanPath drops '.' and '..' segments, so two spellings of one file compare equal in
    // parseCommandLine.
    return QDir::cleanPath(info.absoluteFilePath());
}

CommandLine parseCommandLine(const QStringList& arguments, const QString& workingDirectory) {
    Parser p;
    // Nothing is handed over when one argument is wrong: the running window changes nothing.
    if (!p.parser.parse(arguments))
        return refused(p.parser.errorText() + QStringLiteral(" (see tessarn --help)"));
    CommandLine line;
    if (p.parser.isSet(p.help)) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    if (p.parser.isSet(p.version)) {
        line.action = CommandLine::Action::Version;
        return line;
    }
    for (const QString& argument : p.parser.positionalArguments()) {
        if (isOtpauthLink(argument)) {
            line.links.append(argument);
            continue;
        }
        // Text that starts with otpauth: but fails isOtpauthLink (too long, an invalid URL, or no
        // //) is refused here instead of being tried as a file path.
        if (argument.startsWith(QLatin1String("otpauth:"), Qt::CaseInsensitive)) {
            return refused(
                QStringLiteral("\"%1\" is not a valid otpauth:// link").arg(shown(argument)));
        }
        QString why;
        const QString path = vaultFilePath(argument, workingDirectory, &why);
        if (path.isEmpty()) {
            return refused(
                QStringLiteral("\"%1\" %2 (see tessarn --help)").arg(shown(argument), why));
        }
        // Naming the same vault twice passes because both resolve to one cleaned path; a second,
        // different vault refuses the whole line.
        if (!line.vaultFile.isEmpty() && line.vaultFile != path)
            return refused(QStringLiteral("one vault file at a time"));
        line.vaultFile = path;
    }
    return line;
}

QString usageText() {
    Parser p;
    QString text = p.parser.helpText();
    // Qt names the program by the path it was started with.
    const qsizetype end = text.indexOf(u'\n');
    const qsizetype options = text.indexOf(QLatin1String(" [options]"));
    // Swaps whatever precedes ' [options]' on the first line for 'Usage: tessarn', so 'Usage:
    // /usr/bin/tessarn [options]' becomes 'Usage: tessarn [options]'; without that marker on the
    // first line the text stays as Qt wrote it.
    if (options > 0 && options < end) text.replace(0, options, QStringLiteral("Usage: tessarn"));
    return text;
}

}  // namespace tessarn::shell
