// Query: a boolean condition over an object, compiled from a postfix list of
// operation messages into checks and logical operators, and evaluated in
// three-valued logic (no, yes, maybe) lazily: a check runs only while its
// value can still change the answer, and answers remembered from earlier
// evaluations (ChargeCache) are reused. The checks come from the caller.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "util/function_ref.h"
#include "util/vset.h"

class ostream;

namespace boool_impl {
enum boool : unsigned char { no = 0, yes = 1, maybe = 2 };
// "no", "yes", or "maybe" for anything else.
ostream& operator<<(ostream& os, boool b);
}  // namespace boool_impl
using boool_impl::boool;

// The caller's context, passed to every check.
struct QueryParams;

template <class Sig>
using function_obj = function<Sig>;

// What one evaluation found: its query's version, the answer and every
// check's value (empty when the answer was maybe).
struct ChargeCache {
  uint32_t version = 0;
  boool result = boool_impl::maybe;
  vector<boool> trace;
};

class Query {
 public:
  // Operation codes; any other code is a leaf the caller's factory makes.
  enum : uint32_t { OP_PLACEHOLDER = 9, OP_STACK_CLEAR = 10, OP_STACK = 11, OP_NOT = 12, OP_AND = 13, OP_OR = 14 };
  // Fields of an operation message.
  static const uint32_t kOpField = 0xFE0017;
  static const uint32_t kQidxField = 0xFE001F;

  struct Check {
    function_obj<boool(QueryParams*)> fn;  // empty for the operators
    uint32_t op = 0;
    uint32_t qidx = 0;
    vector<unsigned> parents;   // checks that use this one
    vector<unsigned> operands;  // checks this one uses
    bool term = false;          // part of the final answer
  };

  typedef function_ref<function_obj<boool(QueryParams*)>(unsigned op, unsigned key, const zl::message& m)> Factory;

  // Takes the next version and builds the checks; a leaf gets the first of
  // keys (tagged field keys, in set order) that its message holds, or
  // answers maybe when it holds none.
  void init(const vset<unsigned>& keys, const vector<zl::flat_message>& ops, Factory factory);
  // The answer; prior: null or a null-terminated list of earlier
  // evaluations' caches; cache receives this one's.
  boool eval(QueryParams* params, ChargeCache* cache, ChargeCache** prior);

  const vector<Check>& checks() const { return checks_; }
  uint32_t version() const { return version_; }

 private:
  friend ostream& operator<<(ostream& os, const Query* q);
  vector<Check> checks_;
  uint32_t version_ = 0;
};

ostream& operator<<(ostream& os, const Query* q);
ostream& operator<<(ostream& os, const ChargeCache* c);
