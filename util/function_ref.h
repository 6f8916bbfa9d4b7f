// function_ref<R(Args...)>: a non-owning reference to a callable, two
// pointers, for callbacks that run only during the call that takes them.
// An empty reference compares false.
#pragma once

#include <type_traits>
#include <utility>

template <class Sig>
class function_ref;

template <class R, class... Args>
class function_ref<R(Args...)> {
 public:
  function_ref() = default;
  function_ref(decltype(nullptr)) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, function_ref> &&
                                              !std::is_function_v<std::remove_reference_t<F>>>>
  function_ref(F&& f)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  // A plain function: its address is kept instead of an object's.
  function_ref(R (*fn)(Args...)) : obj_(reinterpret_cast<void*>(fn)) {
    if (fn) call_ = [](void* o, Args... a) -> R { return reinterpret_cast<R (*)(Args...)>(o)(std::forward<Args>(a)...); };
  }

  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  void* obj_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};
