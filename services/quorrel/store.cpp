#include "services/quorrel/store.h"

#include "platform/qmsg/errors.h"
#include "services/quorrel/exchange.h"
#include "services/quorrel/local.h"
#include "services/quorrel/remote.h"
#include "services/quorrel/tables.h"
#include "services/quorrel/users.h"

vector<unsigned char> BlobStore::blob() const {
  if (!item_) return vector<unsigned char>();
  return item_->get(qf::STORE_BLOB);
}

BlobStore* storeFind(unsigned itemId) {
  if (!qt::storeMan) return nullptr;
  CfgItem* item = qt::storeMan->find(itemId);
  if (!item || item->inactive()) return nullptr;
  return static_cast<BlobStore*>(item->object());
}

void storeChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply) {
  BlobStore* s = static_cast<BlobStore*>(item->object());
  if (item->inactive()) {
    if (!s) return;
    if (!s->locals.empty() || !s->remotes.empty()) {
      reply = zl::errorMsg(ERR_FAILED, "store in use");
      return;
    }
    item->detach();
    delete s;
    return;
  }
  // The two forms of the data follow each other.
  const zl::message& cfg = item->config();
  if (const vector<unsigned char>* blob = cfg.find(qf::STORE_BLOB)) {
    vector<uint32_t> drop;
    drop.push_back(qf::STORE_BLOB.tagged());
    string text;
    if (!qt::blobText(*blob, text)) drop.push_back(qf::STORE_TEXT.tagged());
    zl::message st;
    st.set(SYS_DROP, drop);
    if (qt::blobText(*blob, text)) st.set(qf::STORE_TEXT, text);
    qt::stateUpdate(m, item, st);
  } else if (const string* text = cfg.find(qf::STORE_TEXT)) {
    zl::message st;
    vector<uint32_t> drop;
    drop.push_back(qf::STORE_TEXT.tagged());
    st.set(SYS_DROP, drop);
    st.set(qf::STORE_BLOB, qt::textBlob(*text));
    qt::stateUpdate(m, item, st);
  }
  if (s) {
    bool blobChanged = false;
    for (unsigned n : changed)
      if (n == qf::STORE_BLOB.num || n == qf::STORE_TEXT.num) blobChanged = true;
    if (blobChanged) {
      for (Remote* r : s->remotes)
        if (r->users && r->users->session) exchangeQueue(r->users->session, r, Remote::DATA);
      // Local objects take the new data as their own state; a new text
      // installs them again.
      for (LocalObj* o : s->locals) {
        if (!o->item) continue;
        zl::message st;
        vector<uint32_t> d;
        if (item->has(qf::STORE_BLOB)) st.set(qf::LOCAL_BLOB, item->get(qf::STORE_BLOB));
        else d.push_back(qf::LOCAL_BLOB.tagged());
        if (item->has(qf::STORE_TEXT)) st.set(qf::LOCAL_TEXT, item->get(qf::STORE_TEXT));
        else d.push_back(qf::LOCAL_TEXT.tagged());
        if (!d.empty()) st.set(SYS_DROP, d);
        qt::stateUpdate(qt::localMan, o->item, st);
      }
    }
    return;
  }
  item->attach(new BlobStore(item));
}
