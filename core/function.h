// function<R(Args...)>: an owning, copyable callable.
//
// The callable lives in one malloc'd block that starts with a pointer to a
// table of three operations (invoke, clone, destroy); the function object
// itself is one pointer, null when empty. An empty function costs nothing to
// make, copy, move or destroy. Copying clones the callable into a new block;
// moving hands the block over and leaves the source empty.
//
// Timers, sockets and reply callbacks keep their callbacks in these objects.
// Calling an empty function aborts the process.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <new>
#include <type_traits>
#include <utility>

template <class Sig>
class function;

template <class R, class... Args>
class function<R(Args...)> {
  struct Ops;
  struct Head {
    const Ops* ops;
  };
  struct Ops {
    R (*invoke)(Head* self, Args&&... args);
    Head* (*clone)(const Head* self);
    void (*destroy)(Head* self);
  };

  template <class F>
  struct Holder : Head {
    F fn;
    template <class G>
    explicit Holder(G&& g) : Head{&kOps}, fn(static_cast<G&&>(g)) {}

    static R invoke(Head* self, Args&&... args) {
      F& f = static_cast<Holder*>(self)->fn;
      if constexpr (std::is_void_v<R>)
        f(static_cast<Args&&>(args)...);
      else
        return f(static_cast<Args&&>(args)...);
    }
    static Head* clone(const Head* self) {
      return make(static_cast<const Holder*>(self)->fn);
    }
    static void destroy(Head* self) {
      Holder* h = static_cast<Holder*>(self);
      h->~Holder();
      ::free(h);
    }
    template <class G>
    static Head* make(G&& g) {
      static_assert(alignof(Holder) <= alignof(max_align_t), "over-aligned callable");
      void* mem = ::malloc(sizeof(Holder));
      if (!mem)
        ::abort();
      return new (mem) Holder(static_cast<G&&>(g));
    }
    static constexpr Ops kOps = {&Holder::invoke, &Holder::clone, &Holder::destroy};
  };

  template <class F>
  static bool isNull(const F& f) {
    if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>)
      return f == nullptr;
    else
      return false;
  }

  Head* h_ = nullptr;

 public:
  using result_type = R;

  function() noexcept = default;
  function(decltype(nullptr)) noexcept {}

  // Any callable invocable as R(Args...). A null function pointer gives an
  // empty function.
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, function> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  function(F&& f) {
    if (!isNull(f))
      h_ = Holder<D>::make(static_cast<F&&>(f));
  }

  function(const function& o) : h_(o.h_ ? o.h_->ops->clone(o.h_) : nullptr) {}
  function(function&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }

  function& operator=(const function& o) {
    if (this != &o)
      function(o).swap(*this);
    return *this;
  }
  function& operator=(function&& o) noexcept {
    function(static_cast<function&&>(o)).swap(*this);
    return *this;
  }
  function& operator=(decltype(nullptr)) noexcept {
    reset();
    return *this;
  }
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, function> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  function& operator=(F&& f) {
    function(static_cast<F&&>(f)).swap(*this);
    return *this;
  }

  ~function() { reset(); }

  // Destroys the callable and leaves the function empty.
  void reset() noexcept {
    if (Head* h = h_) {
      h_ = nullptr;
      h->ops->destroy(h);
    }
  }

  void swap(function& o) noexcept {
    Head* t = h_;
    h_ = o.h_;
    o.h_ = t;
  }

  bool empty() const noexcept { return h_ == nullptr; }
  explicit operator bool() const noexcept { return h_ != nullptr; }

  R operator()(Args... args) const {
    if (!h_)
      ::abort();
    return h_->ops->invoke(h_, static_cast<Args&&>(args)...);
  }

  friend bool operator==(const function& f, decltype(nullptr)) noexcept { return f.empty(); }
  friend bool operator==(decltype(nullptr), const function& f) noexcept { return f.empty(); }
  friend bool operator!=(const function& f, decltype(nullptr)) noexcept { return !f.empty(); }
  friend bool operator!=(decltype(nullptr), const function& f) noexcept { return !f.empty(); }
};
