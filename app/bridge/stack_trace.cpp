/*
 * Builds a numbered, readable trace. backtrace gathers up to 64 return addresses of the calling
 * thread, backtrace_symbols prints them, and demangleLine swaps each mangled name for its C++
 * form.
 */
#include "stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace tessarn::app {

namespace {
// "lib.so(_ZN3foo3barEv+0x1c) [0x...]" -> "lib.so(foo::bar()+0x1c) [0x...]"
QString demangleLine(const char* line) {
    QString text = QString::fromLocal8Bit(line);
    const qsizetype open = text.indexOf(u'(');
    const qsizetype plus = text.indexOf(u'+', open);
    // Without a '(', or without a '+' after it, there is no symbol to demangle, so the line stays
    // as printed.
    if (open < 0 || plus < 0) return text;
    const QByteArray mangled = text.mid(open + 1, plus - open - 1).toLocal8Bit();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status), &std::free);
    // A nonzero status means the name was not mangled, as with a plain C symbol, so the line is
    // kept.
    if (status != 0 || !name) return text;
    return text.left(open + 1) + QString::fromLocal8Bit(name.get()) + text.mid(plus);
}
}  // namespace

QString captureStackTrace(int skipFrames) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    QString trace;
    // With skipFrames 1 and 5 captured frames, frames 1 to 4 print as #0 to #3, which leaves out
    // this function.
    for (int i = skipFrames; i < count; ++i) {
        trace += QStringLiteral("#%1 ").arg(i - skipFrames);
        trace += symbols ? demangleLine(symbols.get()[i])
                         : QStringLiteral("0x%1").arg(quintptr(frames[i]), 0, 16);
        trace += u'\n';
    }
    return trace;
}

}  // namespace tessarn::app
