#pragma once
// The binding's one GIL rule: a call into a store that can wait on the store's lock or the disk
// runs without the GIL. Its arguments are first copied out of Python while the GIL is held (so no
// other thread changes an argument under the call, nor frees what a view of it points into); the
// GIL is then released for the call and taken back for its result. A call that waited on a lock
// with the GIL held would stop every Python thread until the lock's holder let go.
//
// WithoutGil<&Class::method>::call (or a free function whose first parameter is the object it
// works on) is what a binding binds; StoppableWithoutGil<...>::call also stops at Ctrl-C. For a
// call written in place, without_gil(call) and stoppable_without_gil(call).

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/interruptible.h"

namespace taverin::python {

// An argument as the call holds it: its own value, text included.
template <typename Argument>
struct Copied {
  using type = std::decay_t<Argument>;
};
template <>
struct Copied<std::string_view> {
  using type = std::string;
};
template <typename Argument>
using copied_t = typename Copied<std::decay_t<Argument>>::type;

// Runs call with the GIL released.
template <typename Call>
decltype(auto) without_gil(Call&& call) {
  const pybind11::gil_scoped_release release;
  return call();
}

// As without_gil, stopped by Ctrl-C within a poll interval (python/interruptible.h).
template <typename Call>
decltype(auto) stoppable_without_gil(Call&& call) {
  return interruptible([&]() -> decltype(auto) { return without_gil(call); });
}

template <bool stoppable, typename Call>
decltype(auto) released(Call&& call) {
  if constexpr (stoppable) {
    return stoppable_without_gil(call);
  } else {
    return without_gil(call);
  }
}

template <auto function, bool stoppable = false>
struct WithoutGil;

template <typename Result, typename Class, typename... Arguments,
          Result (Class::*method)(Arguments...), bool stoppable>
struct WithoutGil<method, stoppable> {
  static Result call(Class& self, copied_t<Arguments>... arguments) {
    return released<stoppable>([&]() -> Result { return (self.*method)(std::move(arguments)...); });
  }
};

template <typename Result, typename Class, typename... Arguments,
          Result (Class::*method)(Arguments...) const, bool stoppable>
struct WithoutGil<method, stoppable> {
  static Result call(const Class& self, copied_t<Arguments>... arguments) {
    return released<stoppable>([&]() -> Result { return (self.*method)(std::move(arguments)...); });
  }
};

template <typename Result, typename Self, typename... Arguments,
          Result (*function)(Self&, Arguments...), bool stoppable>
struct WithoutGil<function, stoppable> {
  static Result call(Self& self, copied_t<Arguments>... arguments) {
    return released<stoppable>([&]() -> Result { return function(self, std::move(arguments)...); });
  }
};

template <auto function>
using StoppableWithoutGil = WithoutGil<function, true>;

}  // namespace taverin::python
