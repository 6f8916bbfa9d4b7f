/*
 * Ties a BlobStore to the active life of its store item and passes data changes on to the objects
 * using it. The change callback refuses or performs removal, brings the text and blob forms into
 * line, then notifies the users or attaches a new object.
 */
#include "services/quorrel/store.h"

#include "platform/qmsg/errors.h"
#include "services/quorrel/tables.h"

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
    // The users keep plain pointers to this store, so deleting it now would leave them dangling.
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
  // The blob wins when config holds both forms. A text blob gives its text to state; any other
  // blob drops the state text.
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
  // Users are told after the state update, because blob() prefers state and could otherwise return
  // the old data.
  if (s) {
    bool blobChanged = false;
    for (unsigned n : changed)
      if (n == qf::STORE_BLOB.num || n == qf::STORE_TEXT.num) blobChanged = true;
    if (blobChanged) {
      for (StoreUser* r : s->remotes) r->storeDataChanged(s);
      for (StoreUser* o : s->locals) o->storeDataChanged(s);
    }
    return;
  }
  item->attach(new BlobStore(item));
}
