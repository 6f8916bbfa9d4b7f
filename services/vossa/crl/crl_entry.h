// One CRL of the CRL manager's table [19,12] (object name "crl"): where it
// comes from (a user's URL, or the distribution point of a trusted
// certificate), and what the last stored download held.
//   key 1 u32   source certificate id (0xffffffff: added by a user)
//   key 3 u32   name hash of the CRL's issuer (0 until the first store)
//   key 4 str   HTTP URL
//   key 5 raw   SHA-1 of the stored CRL's DER
//   key 6 raw   the stored CRL's signature value
//   key 7 u32   revoked entries (0xffffffff until the first store, after a flush)
//   key 8 u32   CRL number (0 when absent)
//   key 9 u32   next update, key 11 u32 last store (UTC in the store,
//               local time in replies, where bool 10 = next update passed)
//   key 20/21   signature and fingerprint as hex text (replies)
// Replies also carry STD_DYNAMIC (derived entry) and STD_INVALID (no CRL
// file).
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/object.h"

namespace vossa {

const uint32_t kCrlNoSource = 0xffffffffu;
const uint32_t kCrlNoCount = 0xffffffffu;
const uint32_t kCrlNoIndex = 0xdeadbeefu;

class CrlEntry : public Object {
 public:
  // What an entry's reply form needs from its table: the CRL file path
  // (it depends on the settings) and the local time-zone offset.
  struct Context {
    function<string(const CrlEntry&)> file;
    function<int()> timezone;
  };
  explicit CrlEntry(const Context* ctx) : ctx_(ctx) {}

  uint32_t source = kCrlNoSource;
  uint32_t issuerHash = 0;
  string url;
  vector<unsigned char> fingerprint;
  vector<unsigned char> signature;
  uint32_t revoked = kCrlNoCount;
  uint32_t crlNumber = 0;
  uint32_t nextUpdate = 0;
  uint32_t lastUpdate = 0;
  // Not stored: rebuilt at start.
  string linkName;
  uint32_t linkIndex = kCrlNoIndex;

  string filePath() const { return ctx_->file(*this); }

  string name() const override { return string("crl"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

 private:
  const Context* ctx_;
};

}  // namespace vossa
