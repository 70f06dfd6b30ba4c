// The password generator sheet: a length and four character classes; every password it makes
// goes to the editor at once (generated), Apply only closes the sheet.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "services/password_generator.h"

namespace tessarn::app {

class PasswordGeneratorController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The editor's password when the sheet opened; shown until something is generated.
    Q_PROPERTY(QString initial READ initial WRITE setInitial NOTIFY initialChanged)
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(int length READ length NOTIFY optionsChanged)
    Q_PROPERTY(bool lower READ lower WRITE setLower NOTIFY optionsChanged)
    Q_PROPERTY(bool upper READ upper WRITE setUpper NOTIFY optionsChanged)
    Q_PROPERTY(bool digits READ digits WRITE setDigits NOTIFY optionsChanged)
    Q_PROPERTY(bool symbols READ symbols WRITE setSymbols NOTIFY optionsChanged)

public:
    static constexpr int minLength = 8;
    static constexpr int maxLength = 64;
    static constexpr int lengthStep = 2;

    explicit PasswordGeneratorController(QObject* parent = nullptr);

    // Tests draw from their own source; by default the system's secure one.
    void setRandomSource(RandomSource random) { m_random = std::move(random); }

    QString initial() const { return m_initial; }
    void setInitial(const QString& text);
    QString current() const { return m_current; }
    const GenerateOptions& options() const { return m_options; }
    int length() const { return m_options.length; }
    bool lower() const { return m_options.lower; }
    bool upper() const { return m_options.upper; }
    bool digits() const { return m_options.digits; }
    bool symbols() const { return m_options.symbols; }
    // A switch never turns off the last class that is on: the flip is ignored.
    void setLower(bool on) { setClass(&GenerateOptions::lower, on); }
    void setUpper(bool on) { setClass(&GenerateOptions::upper, on); }
    void setDigits(bool on) { setClass(&GenerateOptions::digits, on); }
    void setSymbols(bool on) { setClass(&GenerateOptions::symbols, on); }

    Q_INVOKABLE void regenerate();
    // A value the slider reports: rounded to a whole number, a new password of that length.
    Q_INVOKABLE void setLengthValue(double value);

signals:
    void initialChanged();
    void currentChanged();
    void optionsChanged();
    // Every password made here; the editor writes it into its field.
    void generated(const QString& password);

private:
    void setClass(bool GenerateOptions::*flag, bool on);

    RandomSource m_random;
    GenerateOptions m_options;
    QString m_initial;
    QString m_current;
};

}  // namespace tessarn::app
