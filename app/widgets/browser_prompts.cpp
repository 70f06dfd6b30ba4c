/*
 * Holds the browser integration's questions in four queues (association, access, passkey,
 * auto-type) and exposes to QML the head of the first non-empty one in that order. QML answers it
 * through allow, deny, answerAccess, confirm and cancel. Each question carries a shared promise
 * whose future the integration waits on. Finishing a question pops it, fulfils the promise and
 * emits changed, so the next one shows. Destruction and vault locking refuse everything still
 * queued.
 */
#include "browser_prompts.h"

#include "l10n/app_localizations.h"
#include "services/browser/browser_integration.h"

namespace tessarn::app {

using browser::Access;

BrowserPrompts::BrowserPrompts(QObject* parent) : QObject(parent) {
    // Binds to the integration current at construction; when there is none, no questions arrive
    // and the lock notifications go nowhere.
    attach(browser::BrowserIntegration::current());
}

BrowserPrompts::~BrowserPrompts() {
    // Every waiting future gets an answer before this object goes, so no caller waits forever;
    // then the integration's callbacks are cleared.
    denyAll();
    if (m_integration) m_integration->setUi({});
}

void BrowserPrompts::attach(browser::BrowserIntegration* integration) {
    m_integration = integration;
    if (!integration) return;
    // The callbacks hold a QPointer, not this: once this object is destroyed, each ask returns a
    // ready refusal (no name, deny, -1) and the notifications do nothing.
    QPointer<BrowserPrompts> self(this);
    browser::BrowserIntegration::Ui ui;
    ui.askAssociate = [self](const QStringList& taken) {
        if (!self) return QtFuture::makeReadyFuture(std::optional<QString>());
        return self->askAssociate(taken);
    };
    ui.askAccess = [self](const QString& name, const QString& host, const QStringList& titles) {
        if (!self) return QtFuture::makeReadyFuture(Access::deny);
        return self->askAccess(name, host, titles);
    };
    ui.askPasskey = [self](const browser::PasskeyQuestion& question) {
        if (!self) return QtFuture::makeReadyFuture(-1);
        return self->askPasskey(question);
    };
    ui.askAutoType = [self](const browser::AutoTypeQuestion& question) {
        if (!self) return QtFuture::makeReadyFuture(-1);
        return self->askAutoType(question);
    };
    ui.autoTypeRefused = [self](const QString& message) {
        if (self) emit self->autoTypeRefused(message);
    };
    ui.lock = [self] {
        if (self) emit self->lockRequested();
    };
    ui.showUnlock = [self] {
        if (self) emit self->unlockRequested();
    };
    integration->setUi(std::move(ui));
}

QString BrowserPrompts::question() const {
    // The order of the checks is the display priority; an empty string means nothing to ask.
    if (!m_associate.empty()) return QStringLiteral("associate");
    if (!m_access.empty()) return QStringLiteral("access");
    if (!m_passkey.empty()) return QStringLiteral("passkey");
    if (!m_autoType.empty()) return QStringLiteral("autotype");
    return QString();
}

QString BrowserPrompts::browserName() const {
    // The access getters read empty while an association question is ahead of the access queue,
    // matching question().
    return m_access.empty() || !m_associate.empty() ? QString() : m_access.front().name;
}

QString BrowserPrompts::host() const {
    return m_access.empty() || !m_associate.empty() ? QString() : m_access.front().host;
}

QStringList BrowserPrompts::titles() const {
    return m_access.empty() || !m_associate.empty() ? QStringList() : m_access.front().titles;
}

QString BrowserPrompts::accessMessage() const {
    const QStringList list = titles();
    if (list.isEmpty()) return QString();
    // One pass of arg(): a title holding "%1" stays as it is.
    if (list.size() == 1)
        return pick(QStringLiteral("%1 asks for 1 login: %2."),
                    QStringLiteral("%1 pide 1 inicio de sesión: %2."))
            .arg(browserName(), list.front());
    // Two or more titles pass the count and the comma-joined titles; for example, three titles
    // fill %2 with 3 and %3 with the three titles joined by ", ".
    return pick(QStringLiteral("%1 asks for %2 logins: %3."),
                QStringLiteral("%1 pide %2 inicios de sesión: %3."))
        .arg(browserName(), QString::number(list.size()), list.join(QStringLiteral(", ")));
}

const browser::PasskeyQuestion* BrowserPrompts::shownPasskey() const {
    // Null unless the passkey queue is the one shown, so every passkey getter and answer does
    // nothing while an association or access question is ahead.
    if (!m_associate.empty() || !m_access.empty() || m_passkey.empty()) return nullptr;
    return &m_passkey.front().question;
}

bool BrowserPrompts::passkeyRegistering() const {
    const auto* q = shownPasskey();
    return q != nullptr && q->registering;
}

QString BrowserPrompts::passkeyTitle() const {
    const auto* q = shownPasskey();
    if (q == nullptr) return QString();
    if (q->registering)
        return pick(QStringLiteral("Save a passkey for %1?"),
                    QStringLiteral("¿Guardar una passkey para %1?"))
            .arg(q->relyingParty);
    return pick(QStringLiteral("Sign in to %1 with a passkey?"),
                QStringLiteral("¿Iniciar sesión en %1 con una passkey?"))
        .arg(q->relyingParty);
}

QString BrowserPrompts::passkeyMessage() const {
    const auto* q = shownPasskey();
    if (q == nullptr) return QString();
    // value(0) gives an empty string for an empty account list instead of reading past it.
    const QString account = q->accounts.value(0);
    if (q->registering)
        return pick(QStringLiteral("%1 asks to create a passkey for %2. It is kept in this vault."),
                    QStringLiteral("%1 pide crear una passkey para %2. Se guarda en esta bóveda."))
            .arg(q->browserName, account);
    // A sign-in with one account names it; with several, the user chooses from passkeyAccounts.
    if (q->accounts.size() == 1)
        return pick(QStringLiteral("%1 asks to sign in as %2."),
                    QStringLiteral("%1 pide iniciar sesión como %2."))
            .arg(q->browserName, account);
    return pick(QStringLiteral("%1 asks to sign in. Choose the account:"),
                QStringLiteral("%1 pide iniciar sesión. Elige la cuenta:"))
        .arg(q->browserName);
}

QStringList BrowserPrompts::passkeyAccounts() const {
    const auto* q = shownPasskey();
    return q == nullptr ? QStringList() : q->accounts;
}

QFuture<int> BrowserPrompts::askPasskey(const browser::PasskeyQuestion& question) {
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    m_passkey.push_back({question, promise});
    emit changed();
    // Passkey and auto-type questions also request attention; association and access questions
    // only emit changed.
    emit attentionRequested();
    return promise->future();
}

void BrowserPrompts::confirmPasskey(int account) {
    const auto* q = shownPasskey();
    // An index outside the shown account list is ignored and the question stays open; only cancel
    // answers -1.
    if (q == nullptr || account < 0 || account >= q->accounts.size()) return;
    finishPasskey(account);
}

void BrowserPrompts::cancelPasskey() {
    if (shownPasskey() != nullptr) finishPasskey(-1);
}

void BrowserPrompts::finishPasskey(int account) {
    // Moved out and popped before the promise is fulfilled, so the queue has already moved on when
    // the answer is delivered.
    PasskeyConfirmation done = std::move(m_passkey.front());
    m_passkey.pop_front();
    done.promise->addResult(account);
    done.promise->finish();
    emit changed();
}

const browser::AutoTypeQuestion* BrowserPrompts::shownAutoType() const {
    // An auto-type question shows only when every other queue is empty.
    if (!m_associate.empty() || !m_access.empty() || !m_passkey.empty() || m_autoType.empty())
        return nullptr;
    return &m_autoType.front().question;
}

QString BrowserPrompts::autoTypeTitle() const {
    const auto* q = shownAutoType();
    if (q == nullptr) return QString();
    return pick(QStringLiteral("Type a login for %1?"),
                QStringLiteral("¿Escribir un inicio de sesión de %1?"))
        .arg(q->site);
}

QString BrowserPrompts::autoTypeMessage() const {
    const auto* q = shownAutoType();
    if (q == nullptr) return QString();
    // An empty window name falls back to a generic phrase; otherwise the name is wrapped in curly
    // quotes.
    const QString window = q->window.isEmpty()
                               ? pick(QStringLiteral("the window that had the focus"),
                                      QStringLiteral("la ventana que tenía el foco"))
                               : QStringLiteral("\u201c%1\u201d").arg(q->window);
    // One login is named in the text; with several, the user chooses from autoTypeLogins.
    if (q->logins.size() == 1)
        return pick(QStringLiteral("%1 asks to type %2 into %3: the username, Tab and the "
                                   "password."),
                    QStringLiteral("%1 pide escribir %2 en %3: el usuario, Tab y la contraseña."))
            .arg(q->browserName, q->logins.front(), window);
    return pick(QStringLiteral("%1 asks to type a login into %2: the username, Tab and the "
                               "password. Choose the login:"),
                QStringLiteral("%1 pide escribir un inicio de sesión en %2: el usuario, Tab y la "
                               "contraseña. Elige el inicio de sesión:"))
        .arg(q->browserName, window);
}

QStringList BrowserPrompts::autoTypeLogins() const {
    const auto* q = shownAutoType();
    return q == nullptr ? QStringList() : q->logins;
}

QFuture<int> BrowserPrompts::askAutoType(const browser::AutoTypeQuestion& question) {
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    m_autoType.push_back({question, promise});
    emit changed();
    emit attentionRequested();
    return promise->future();
}

void BrowserPrompts::confirmAutoType(int login) {
    const auto* q = shownAutoType();
    // An index outside the shown logins is ignored and the question stays open; only cancel
    // answers -1.
    if (q == nullptr || login < 0 || login >= q->logins.size()) return;
    finishAutoType(login);
}

void BrowserPrompts::cancelAutoType() {
    if (shownAutoType() != nullptr) finishAutoType(-1);
}

void BrowserPrompts::finishAutoType(int login) {
    AutoTypeConfirmation done = std::move(m_autoType.front());
    m_autoType.pop_front();
    done.promise->addResult(login);
    done.promise->finish();
    emit changed();
}

QFuture<std::optional<QString>> BrowserPrompts::askAssociate(const QStringList& taken) {
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    // Only the first queued association computes a suggestion and clears the error, so a question
    // arriving behind the shown one leaves what the user sees unchanged.
    const bool first = m_associate.empty();
    m_associate.push_back({taken, promise});
    if (first) {
        // "Browser", else "Browser 2", ... : a name that is free.
        const QString base = pick(QStringLiteral("Browser"), QStringLiteral("Navegador"));
        m_suggested = base;
        // Example: with taken holding "Browser" and "Browser 2", the loop tries 2, then 3, and
        // stops at "Browser 3", the first name not in taken.
        for (int n = 2; taken.contains(m_suggested); ++n) {
            m_suggested = base + QLatin1Char(' ') + QString::number(n);
        }
        m_nameError.clear();
    }
    emit changed();
    return promise->future();
}

QFuture<Access> BrowserPrompts::askAccess(const QString& name, const QString& host,
                                          const QStringList& titles) {
    auto promise = std::make_shared<QPromise<Access>>();
    promise->start();
    m_access.push_back({name, host, titles, promise});
    emit changed();
    return promise->future();
}

void BrowserPrompts::allow(const QString& name) {
    // With no association question open, allow does nothing.
    if (m_associate.empty()) return;
    const QString trimmed = name.trimmed();
    // An empty or taken name sets m_nameError and leaves the question open for another try; the
    // shown question's taken list is searched case-sensitively.
    if (trimmed.isEmpty()) {
        m_nameError = pick(QStringLiteral("Give this browser a name"),
                           QStringLiteral("Da un nombre a este navegador"));
        emit changed();
        return;
    }
    if (m_associate.front().taken.contains(trimmed)) {
        m_nameError = pick(QStringLiteral("Another browser already has this name"),
                           QStringLiteral("Otro navegador ya tiene este nombre"));
        emit changed();
        return;
    }
    finishAssociate(trimmed);
}

void BrowserPrompts::deny() {
    if (!m_associate.empty()) finishAssociate(std::nullopt);
}

void BrowserPrompts::answerAccess(int answer) {
    // Ignored while an association is shown, because the access question is not on screen then.
    if (!m_associate.empty() || m_access.empty()) return;
    // Any value other than AllowAlways or AllowOnce counts as a denial.
    finishAccess(answer == AllowAlways ? Access::allowAlways
                 : answer == AllowOnce ? Access::allowOnce
                                       : Access::deny);
}

void BrowserPrompts::finishAssociate(std::optional<QString> name) {
    Associate done = std::move(m_associate.front());
    m_associate.pop_front();
    m_nameError.clear();
    // The next queued association starts from the bare base name as its suggestion.
    if (!m_associate.empty()) {
        m_suggested = pick(QStringLiteral("Browser"), QStringLiteral("Navegador"));
    }
    done.promise->addResult(std::move(name));
    done.promise->finish();
    emit changed();
}

void BrowserPrompts::finishAccess(Access access) {
    AccessQuestion done = std::move(m_access.front());
    m_access.pop_front();
    done.promise->addResult(access);
    done.promise->finish();
    emit changed();
}

// Each finish pops one question, so each loop ends when its queue is empty, and every waiting
// caller receives its refusal: no name, deny or -1.
void BrowserPrompts::denyAll() {
    while (!m_associate.empty()) finishAssociate(std::nullopt);
    while (!m_access.empty()) finishAccess(Access::deny);
    while (!m_passkey.empty()) finishPasskey(-1);
    while (!m_autoType.empty()) finishAutoType(-1);
}

void BrowserPrompts::vaultLocked() {
    // Pending questions are refused before the integration hears of the lock.
    denyAll();
    if (m_integration) m_integration->notifyLocked();
}

void BrowserPrompts::vaultUnlocked() {
    // Unlocking only informs the integration and leaves the queues as they are.
    if (m_integration) m_integration->notifyUnlocked();
}

}  // namespace tessarn::app
