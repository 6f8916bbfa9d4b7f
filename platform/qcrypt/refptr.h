// A small intrusive shared pointer for the library's objects (certificates,
// CRLs, containers): the count lives in the object, so a pointer taken from a
// raw object and one copied from another share the same count.
#pragma once

#include <utility>

namespace qcrypt {

class RefCounted {
 public:
  RefCounted() : m_refs(0) {}
  RefCounted(const RefCounted&) : m_refs(0) {}
  RefCounted& operator=(const RefCounted&) { return *this; }

  void addRef() const { ++m_refs; }
  void release() const {
    if (--m_refs == 0) delete this;
  }
  unsigned refCount() const { return m_refs; }

 protected:
  virtual ~RefCounted() {}

 private:
  mutable unsigned m_refs;
};

template <class T>
class RefPtr {
 public:
  RefPtr() : m_p(nullptr) {}
  RefPtr(decltype(nullptr)) : m_p(nullptr) {}
  explicit RefPtr(T* p) : m_p(p) {
    if (m_p) m_p->addRef();
  }
  RefPtr(const RefPtr& o) : m_p(o.m_p) {
    if (m_p) m_p->addRef();
  }
  RefPtr(RefPtr&& o) : m_p(o.m_p) { o.m_p = nullptr; }
  template <class U>
  RefPtr(const RefPtr<U>& o) : m_p(o.get()) {
    if (m_p) m_p->addRef();
  }
  ~RefPtr() {
    if (m_p) m_p->release();
  }

  RefPtr& operator=(const RefPtr& o) {
    RefPtr(o).swap(*this);
    return *this;
  }
  RefPtr& operator=(RefPtr&& o) {
    RefPtr(std::move(o)).swap(*this);
    return *this;
  }
  void swap(RefPtr& o) { std::swap(m_p, o.m_p); }
  void reset() { RefPtr().swap(*this); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const RefPtr& o) const { return m_p == o.m_p; }
  bool operator!=(const RefPtr& o) const { return m_p != o.m_p; }

 private:
  T* m_p;
};

template <class T, class... A>
RefPtr<T> makeRef(A&&... a) {
  return RefPtr<T>(new T(std::forward<A>(a)...));
}

}  // namespace qcrypt
