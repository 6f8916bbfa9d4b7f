// DNS block lists: hosts-form sources (a local file or a downloaded URL)
// whose names go into one in-memory store that the request resolver asks
// for every A/AAAA query. The lists are the ordered table of handler 5, kept
// in /zelu/store/resolver/adlist. File lists reload when their modification
// time changes, URL lists when the server's ETag changes; downloads are kept
// in /rw/dns-blocklist/<entry id>. Names match case-insensitively.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/istream.h"
#include "core/ostream.h"
#include "core/string.h"
#include "core/tree.h"
#include "platform/qbox/aomap.h"
#include "platform/qhttp/http_client.h"
#include "platform/qmsg/runner.h"

class BlockListStore;
class BlockListTable;

// One table entry.
class BlockListEntry : public OObject {
 public:
  bool disabled = false;
  string comment;
  string file;      // 1: local file name (user-file area)
  string url;       // 2
  string version;   // 3: ETag or modification time of the last import
  uint32_t matches = 0;    // 4: blocked answers since start (not stored)
  uint32_t nameCount = 0;  // 5: names read at the last import (not stored)
  bool verify = true;      // 6: check the HTTPS server's certificate
  bool cutShort = false;   // 7: the last import stopped at the size limit (not stored)

  string name() const override { return string("dns adlist"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

// Reads the next name of a hosts file or plain list ("" at the end).
string readName(istream& in);

// One enabled list's source, of the file or the URL kind.
class BlockListSource {
 public:
  BlockListSource(BlockListStore& store, uint32_t id) : store_(store), id_(id) {}
  virtual ~BlockListSource() {}
  BlockListSource(const BlockListSource&) = delete;
  BlockListSource& operator=(const BlockListSource&) = delete;

  virtual void reload() = 0;
  virtual string versionText() const = 0;
  virtual string nameText() const = 0;
  virtual void removeStoredFile() {}
  virtual uint64_t storedSize() const { return 0; }

  uint32_t id() const { return id_; }
  uint32_t nameCount = 0;
  bool cutShort = false;  // the last import stopped before the end
  // Runs the first reload from the loop (the entry may not be in the table
  // yet when the source is made).
  void startSoon();

 protected:
  BlockListStore& store_;
  uint32_t id_;
  zl::Timer timer_;
};

class FileBlockListSource : public BlockListSource {
 public:
  FileBlockListSource(BlockListStore& store, uint32_t id, const string& file, const string& version);
  void reload() override;
  string versionText() const override;
  string nameText() const override { return file_; }

 private:
  string file_;
  int64_t mtime_ = -1;
};

class UrlBlockListSource : public BlockListSource {
 public:
  static const unsigned kMaxRedirects = 5;
  static const uint64_t kReserve = 5242880;  // bytes kept free on /rw

  UrlBlockListSource(BlockListStore& store, uint32_t id, const string& url, const string& etag, bool verify);
  ~UrlBlockListSource() override;
  void reload() override;
  string versionText() const override { return etag_; }
  string nameText() const override { return url_; }
  void removeStoredFile() override;
  uint64_t storedSize() const override { return stored_; }

  string path() const;
  const string& currentUrl() const { return current_; }

 private:
  void stopClient();
  void rearm(unsigned seconds);
  void rearmTicks(unsigned ticks);
  void retryAfterFailure();
  // Handles the answers that end or move on the round, for both requests: a
  // failure or an error status is counted and retried later, a 3xx
  // followed. True for a 200, which the caller goes on with.
  bool answeredOk(const http::HttpResponse& r);
  void onHeadResult(const http::HttpResponse& r);
  void onGetResult(const http::HttpResponse& r);
  bool followRedirect(const http::HttpResponse& r);
  void download(uint64_t limit);
  void finishImport();

  string url_;
  string current_;
  string etag_;
  bool verify_;
  unsigned errors_ = 0;
  unsigned redirects_ = 0;
  bool loaded_ = false;
  uint64_t stored_ = 0;
  int outFd_ = -1;
  http::HttpClient* client_ = nullptr;
};

class BlockListStore {
 public:
  BlockListStore();
  ~BlockListStore();

  // Hooks: the bytes the names of all lists may take (none: no bound), the
  // service log and error log (null when off), and the table for entry
  // updates.
  function<size_t()> byteLimit;
  function<ostream*()> serviceLog;
  function<ostream*()> errorLog;
  BlockListTable* table = nullptr;

  // Name text without the trailing dot; counts the match on every list that
  // holds the name.
  // True when a list names it; count adds the answer to those lists' matches.
  bool isBlocked(const string& name, bool count = true);
  void addSource(BlockListSource* src);
  void removeSource(uint32_t id);
  void dump();
  void importSource(BlockListSource& src, const string& path);
  // Removes the stored files of every source (space reclaim).
  void removeAllStoredFiles();
  uint64_t heldBytes() const;
  void tellEntry(BlockListSource& src);

  unsigned nameCount() const { return unsigned(names_.size()); }
  // Bytes the names take (counted from the sizes of their map nodes).
  size_t bytesHeld() const { return bytes_; }
  BlockListSource* source(uint32_t id) const;

 private:
  typedef map<BlockListSource*, uint32_t> Marks;
  static size_t nameBytes(const string& name);
  static size_t markBytes();
  void eraseMark(map<string, Marks>::iterator it, BlockListSource* src, vector<string>& gone);

  map<string, Marks> names_;
  map<uint32_t, BlockListSource*> byId_;
  size_t bytes_ = 0;
};

class BlockListTable : public AOmap {
 public:
  explicit BlockListTable(BlockListStore& store, const char* storePath = "/zelu/store/resolver/adlist");
  ~BlockListTable() override;

  Object* createObject() override { return new BlockListEntry; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  zl::message checkMove(Object* obj) override;

 private:
  void makeSource(BlockListEntry* e);
  BlockListStore& store_;
};
