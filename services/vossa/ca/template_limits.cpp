/*
 * Tests certificate parameters against fixed limits and returns at the first one broken, so the
 * caller sees one reason at a time. The key size decides which group of tests applies, and the
 * alternative names are tested in both cases.
 */
#include "services/vossa/ca/template_limits.h"

#include "platform/qmsg/errors.h"

namespace vossa {

zl::message checkTemplateLimits(const CertParams& p) {
  const SubjectName& s = p.subject;
  // Fails only when all three are empty; an alternative name alone is enough.
  if (s.serialNumber().empty() && p.altNames.empty() && s.empty())
    return zl::failedMsg("At least one field specifying certificate name must be set!");
  // A size of 1024 or more goes to the length tests. Anything smaller must come with one of the
  // three curve numbers: keySize 512 with curve 0 is refused.
  if (p.keySize > 1023) {
    struct Limit {
      const string& value;
      unsigned max;
      const char* text;
    };
    const Limit limits[] = {
        {s.commonName(), 64, "common name is limited to 64 symbols"},
        {s.organization(), 64, "organization name is limited to 64 symbols"},
        {s.unit(), 32, "unit name is limited to 32 symbols"},
        {s.state(), 128, "state name is limited to 128 symbols"},
        {s.locality(), 128, "locality name is limited to 128 symbols"},
    };
    if (s.country().size() != 0 && s.country().size() != 2) return zl::failedMsg("country length must be 2");
    for (const Limit& l : limits)
      if (l.value.size() > l.max) return zl::failedMsg(l.text);
    // Length 0 means no password and passes; 3 and 21 fail, 4 and 20 pass.
    unsigned pw = p.challengePassword.size();
    if (pw != 0 && (pw < 4 || pw > 20)) return zl::failedMsg("challange-password length must be between 4 and 20");
  } else {
    if (p.curve != 415 && p.curve != 715 && p.curve != 716) return zl::failedMsg("key-size must be at least 1024 bits");
    if (p.digest == kDigestMd5) return zl::failedMsg("MD5 is not compatible with EC certificates");
  }
  for (const AltName& a : p.altNames) {
    if (a.kind == 3 && a.email.size() > 64) return zl::failedMsg("email address is limited to 64 symbols");
    if (a.kind == 2 && a.dns.size() > 253) return zl::failedMsg("DNS address is limited to 253 symbols");
  }
  return zl::message();
}

}  // namespace vossa
