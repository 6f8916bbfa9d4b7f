// Calls a generic callable with the field type code as a compile-time
// constant: visitType(type, [&](auto t) { constexpr unsigned T = decltype(t)::value; ... }).
// Internal to the message sources.
#pragma once

#include <type_traits>

#include "core/hooks.h"
#include "platform/qmsg/message.h"

namespace zl {

// Carries the code in its type, so a generic lambda can read decltype(t)::value as a constant and
// use it as a template argument.
template <unsigned T>
using type_c = std::integral_constant<unsigned, T>;

// The callable is instantiated for all sixteen codes, whatever type is at run time, so its body
// must compile for each one and return the same type from each.
template <class F>
inline decltype(auto) visitType(unsigned type, F&& f) {
  switch (type) {
    case TYPE_BOOL: return f(type_c<TYPE_BOOL>());
    case TYPE_U32: return f(type_c<TYPE_U32>());
    case TYPE_U64: return f(type_c<TYPE_U64>());
    case TYPE_ADDR6: return f(type_c<TYPE_ADDR6>());
    case TYPE_STRING: return f(type_c<TYPE_STRING>());
    case TYPE_MESSAGE: return f(type_c<TYPE_MESSAGE>());
    case TYPE_RAW: return f(type_c<TYPE_RAW>());
    case TYPE_BE32: return f(type_c<TYPE_BE32>());
    case TYPE_ARRAY | TYPE_BOOL: return f(type_c<TYPE_ARRAY | TYPE_BOOL>());
    case TYPE_ARRAY | TYPE_U32: return f(type_c<TYPE_ARRAY | TYPE_U32>());
    case TYPE_ARRAY | TYPE_U64: return f(type_c<TYPE_ARRAY | TYPE_U64>());
    case TYPE_ARRAY | TYPE_ADDR6: return f(type_c<TYPE_ARRAY | TYPE_ADDR6>());
    case TYPE_ARRAY | TYPE_STRING: return f(type_c<TYPE_ARRAY | TYPE_STRING>());
    case TYPE_ARRAY | TYPE_MESSAGE: return f(type_c<TYPE_ARRAY | TYPE_MESSAGE>());
    case TYPE_ARRAY | TYPE_RAW: return f(type_c<TYPE_ARRAY | TYPE_RAW>());
    case TYPE_ARRAY | TYPE_BE32: return f(type_c<TYPE_ARRAY | TYPE_BE32>());
  }
  // Reached only by a code outside the sixteen; flat_reader tests validType before it calls here.
  abortWithCause("zl::field: bad type code");
}

}  // namespace zl
