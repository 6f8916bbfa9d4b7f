/*
 * Holds the shared table managers and the helpers that callbacks use to change items and convert
 * their data. Config changes are scheduled on a manager, whereas state changes take effect at once
 * if the item's own callback is running. Dropping fields travels the same two ways, as a list of
 * tagged ids under SYS_DROP. The blob helpers put a form byte before the content, and
 * syncParamForms builds on them to mirror parameters between config and state.
 */
#include "services/quorrel/tables.h"

#include <stdio.h>
#include <string.h>


unsigned runtimeDFLAGS = 0;

// Silent unless bit 0x2 is set. The directory part is cut, so "a/b.cpp" prints as "b.cpp".
void consistencyFailed(const char* file, unsigned line, const char* expr) {
  if (!(runtimeDFLAGS & 0x2)) return;
  const char* base = strrchr(file, '/');
  fprintf(stderr, "\x1b[1m%s:%u ECF\x1b[0m %s\n", base ? base + 1 : file, line, expr);
}

namespace qt {

// The managers are null until createTables runs; storeFind checks for this.
CfgMan* peerMan = nullptr;
CfgMan* storeMan = nullptr;
CfgMan* localMan = nullptr;
CfgMan* remoteMan = nullptr;
CfgMan* connMan = nullptr;
AOmap* rules = nullptr;

void configUpdate(CfgMan* m, unsigned itemId, const zl::message& fields) {
  m->scheduleUpdate(itemId, fields, zl::message(), vector<uint32_t>(), zl::message());
}

void configUpdate(CfgMan* m, unsigned itemId, zl::message&& fields) {
  m->scheduleUpdate(itemId, static_cast<zl::message&&>(fields), zl::message(), vector<uint32_t>(), zl::message());
}

// A caller can read the new state straight afterwards only in the direct case; a scheduled update
// is applied later.
void stateUpdate(CfgMan* m, CfgItem* item, const zl::message& fields) {
  if (m->runningItem() == item)
    m->directUpdateState(item, fields, m->currentChangeSet());
  else
    m->scheduleUpdate(item->id(), zl::message(), fields, vector<uint32_t>(), zl::message());
}

void dropState(CfgMan* m, CfgItem* item, const vector<uint32_t>& tagged) {
  zl::message f;
  f.set(SYS_DROP, tagged);
  stateUpdate(m, item, f);
}

void dropConfig(CfgMan* m, unsigned itemId, const vector<uint32_t>& tagged) {
  zl::message f;
  f.set(SYS_DROP, tagged);
  configUpdate(m, itemId, f);
}

void setNotes(CfgMan* m, CfgItem* item, const string& text) {
  if (text.empty()) {
    vector<uint32_t> d;
    d.push_back(STD_NOTES.tagged());
    dropState(m, item, d);
    return;
  }
  zl::message f;
  f.append(STD_NOTES, text);
  stateUpdate(m, item, f);
}

void releaseItem(CfgMan* m, CfgItem* item) {
  // Detaching first means the change callback for the removal finds no object to tear down a
  // second time.
  item->detach();
  zl::message f;
  f.set(STD_REMOVED, 1u);
  configUpdate(m, item->id(), f);
}

// A length of zero counts as all zero.
bool allZero(const unsigned char* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

zl::message pairMessage(const unsigned char ids[64]) {
  zl::message m;
  m.set(qf::PAIR_PEER, vector<unsigned char>(ids + 32, ids + 64));
  m.set(qf::PAIR_OURS, vector<unsigned char>(ids, ids + 32));
  return m;
}

void pairFromMessage(const zl::message& m, unsigned char ids[64]) {
  // Zeroed first, so a missing or wrongly sized key leaves its half zero. With just one good key
  // the pair is not all zero, so remoteChanged compares it with the session's ids instead of
  // taking it as unbound.
  memset(ids, 0, 64);
  const vector<unsigned char>* peer = m.find(qf::PAIR_PEER);
  const vector<unsigned char>* ours = m.find(qf::PAIR_OURS);
  if (ours && ours->size() == 32) memcpy(ids, ours->data(), 32);
  if (peer && peer->size() == 32) memcpy(ids + 32, peer->data(), 32);
}

vector<unsigned char> textBlob(const string& text) {
  vector<unsigned char> b;
  b.reserve(text.size() + 1);
  b.push_back(qf::BLOB_TEXT);
  b.insert(b.end(), (const unsigned char*)text.data(), (const unsigned char*)text.data() + text.size());
  return b;
}

// A blob of the form byte alone is valid and gives an empty text; on false, text is left
// untouched.
bool blobText(const vector<unsigned char>& blob, string& text) {
  if (blob.empty() || blob[0] != qf::BLOB_TEXT) return false;
  text = string((const char*)blob.data() + 1, unsigned(blob.size() - 1));
  return true;
}

vector<unsigned char> messageBlob(const zl::message& m) {
  vector<unsigned char> flat = m.flatten();
  vector<unsigned char> b;
  b.reserve(flat.size() + 1);
  b.push_back(qf::BLOB_MESSAGE);
  b.insert(b.end(), flat.begin(), flat.end());
  return b;
}

bool blobMessage(const vector<unsigned char>& blob, zl::message& m) {
  if (blob.empty() || blob[0] != qf::BLOB_MESSAGE) return false;
  return m.unflatten(blob.data() + 1, unsigned(blob.size() - 1));
}

// The blob takes precedence if config has both forms. The form held in config is dropped from
// state, so state carries just the derived one. A blob that does not decode drops both state forms
// and returns empty.
vector<unsigned char> syncParamForms(CfgMan* m, CfgItem* item, zl::raw_id blob, zl::message_id msg) {
  const zl::message& cfg = item->config();
  vector<unsigned char> flat;
  zl::message st;
  vector<uint32_t> drop;
  if (const vector<unsigned char>* b = cfg.find(blob)) {
    drop.push_back(blob.tagged());
    zl::message pm;
    if (blobMessage(*b, pm)) {
      flat = pm.flatten();
      st.set(msg, pm);
    } else {
      drop.push_back(msg.tagged());
    }
  } else if (const zl::message* pm = cfg.find(msg)) {
    drop.push_back(msg.tagged());
    st.set(blob, messageBlob(*pm));
    flat = pm->flatten();
  } else {
    return flat;
  }
  st.set(SYS_DROP, drop);
  stateUpdate(m, item, st);
  return flat;
}

string hex(const unsigned char* p, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  string s;
  s.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0xa5 becomes "a5".
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

string hex32(uint32_t v) {
  // Eight digits and the terminator fit in the buffer; 0x1f gives "0000001f".
  char buf[12];
  snprintf(buf, sizeof buf, "%08x", v);
  return string(buf);
}

}  // namespace qt
