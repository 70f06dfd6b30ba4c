#include "api.h"

#include "core_lib.h"

namespace tessarn::app::bridge {

namespace {
// Runs `call` on the API object; a missing binding fails the returned future.
template <typename T, typename F>
QFuture<T> withApi(F call) {
    try {
        return call(CoreLib::instance().api());
    } catch (...) {
        return failedFuture<T>(std::current_exception());
    }
}
}  // namespace

}  // namespace tessarn::app::bridge

#include "bridge/api.gen.inc"
