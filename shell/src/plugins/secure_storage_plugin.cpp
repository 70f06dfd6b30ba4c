// Secure storage: the desktop's Secret Service (gnome-keyring, KWallet) through QtKeychain.
#include <qt6keychain/keychain.h>

#include "../plugin_registry.h"
#include "plugins.h"
#include "tessarn/shell/channels.h"

namespace tessarn::shell {

namespace {

const QString kService = QStringLiteral("Tessarn");

// Maps a QKeychain error to its enumerator's name, which becomes the reply's error code;
// OtherError and any value not listed both end as "OtherError".
QString errorCode(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError: return QStringLiteral("NoError");
        case QKeychain::EntryNotFound: return QStringLiteral("EntryNotFound");
        case QKeychain::CouldNotDeleteEntry: return QStringLiteral("CouldNotDeleteEntry");
        case QKeychain::AccessDeniedByUser: return QStringLiteral("AccessDeniedByUser");
        case QKeychain::AccessDenied: return QStringLiteral("AccessDenied");
        case QKeychain::NoBackendAvailable: return QStringLiteral("NoBackendAvailable");
        case QKeychain::NotImplemented: return QStringLiteral("NotImplemented");
        case QKeychain::OtherError: break;
    }
    return QStringLiteral("OtherError");
}

// Builds the error reply from a finished job: the code from errorCode, the message from the job's
// errorString, and details naming the service and the key that were asked for.
MethodResponse failure(const QKeychain::Job* job) {
    return MethodResponse::error(
        errorCode(job->error()), job->errorString(),
        QVariantMap{{QStringLiteral("service"), kService}, {QStringLiteral("key"), job->key()}});
}

// Every job is bound to kService and auto-deletes itself after emitting finished, so callers only
// connect its signal and start it, and never keep or free the pointer.
template <typename Job>
Job* makeJob(const QString& key) {
    auto* job = new Job(kService);
    job->setAutoDelete(true);
    // Never fall back to a plain settings file: a secret is stored in the keychain or not at all.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

}  // namespace

void SecureStoragePlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    install(registrar->messenger());
}

void SecureStoragePlugin::install(BinaryMessenger* messenger) {
    // Each call gets exactly one reply: unknown methods and empty keys are answered at once, while
    // the others are answered later from the job's finished signal.
    messenger->setPlatformHandler(channels::kSecureStorage, [](const MethodCall& call,
                                                               MethodReply reply) {
        const QVariantMap args = call.arguments.toMap();
        const QString key = args.value(QStringLiteral("key")).toString();
        static const QStringList kMethods = {"read", "write", "delete", "containsKey"};
        // The method check comes before the key check, so an unknown method gets notImplemented
        // even when no key was passed.
        if (!kMethods.contains(call.method)) {
            reply(MethodResponse::notImplemented());
            return;
        }
        // A missing key and a non-map argument both give an empty string here, so both are refused
        // before any job is created.
        if (key.isEmpty()) {
            reply(MethodResponse::error(QStringLiteral("InvalidArgument"),
                                        QStringLiteral("a key is required")));
            return;
        }
        if (call.method == QLatin1String("read") || call.method == QLatin1String("containsKey")) {
            // containsKey runs the same read as read and only reports whether a secret came back,
            // never the secret itself.
            const bool contains = call.method == QLatin1String("containsKey");
            auto* job = makeJob<QKeychain::ReadPasswordJob>(key);
            QObject::connect(job, &QKeychain::Job::finished, [reply, contains](auto* j) {
                auto* read = static_cast<QKeychain::ReadPasswordJob*>(j);
                // A missing entry is not a failure: read answers success with no value (null to
                // the caller), and containsKey answers false.
                if (read->error() == QKeychain::EntryNotFound) {
                    reply(contains ? MethodResponse::success(false) : MethodResponse::success());
                } else if (read->error() != QKeychain::NoError) {
                    reply(failure(read));
                } else {
                    reply(contains ? MethodResponse::success(true)
                                   : MethodResponse::success(read->textData()));
                }
            });
            job->start();
        } else if (call.method == QLatin1String("write")) {
            auto* job = makeJob<QKeychain::WritePasswordJob>(key);
            // A missing value is written as empty text rather than refused.
            job->setTextData(args.value(QStringLiteral("value")).toString());
            QObject::connect(job, &QKeychain::Job::finished, [reply](QKeychain::Job* j) {
                reply(j->error() == QKeychain::NoError ? MethodResponse::success() : failure(j));
            });
            job->start();
        } else {
            // Only "delete" reaches this branch, since kMethods has already ruled out everything
            // else.
            auto* job = makeJob<QKeychain::DeletePasswordJob>(key);
            QObject::connect(job, &QKeychain::Job::finished, [reply](QKeychain::Job* j) {
                // Deleting what is not there is no error.
                const bool ok =
                    j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound;
                reply(ok ? MethodResponse::success() : failure(j));
            });
            job->start();
        }
    });
}

}  // namespace tessarn::shell
