#pragma once
// Expected failures are values: each module pairs Result with its own error type.
#include <tl/expected.hpp>

namespace tessarn {

template <class T, class E>
using Expected = tl::expected<T, E>;

template <class E>
using Unexpected = tl::unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace tessarn
