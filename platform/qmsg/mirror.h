// zl::AMapMirror: a local copy of another service's table.
//
// The mirror is a handler (the program registers it under its own number)
// bound to the source path. subscribe() asks the source for its CMD_NOTIFY
// notices; refresh() / refreshAsync() read the whole table with paged
// get-alls; cleanup() unsubscribes and empties the copy. Rows are keyed by
// STD_ID. A notice with STD_LIST updates the listed rows (a row with
// STD_REMOVED != 0 is removed); a notice without STD_LIST triggers a
// refresh; notices from anyone but the source are ignored. The row filter drops rows it refuses; the field filter (a list of
// tagged ids) keeps only those fields (and STD_ID). The change callback runs
// after every applied notice and after each completed refresh.
//
// Notices that arrive while an async refresh runs are applied at once and
// again over the refreshed copy when it is complete, so a change announced
// after a page was read is not lost. A refresh that ends on an error reply
// keeps the previous copy (with the notices applied); one that failed on a
// vanished listing position (ERR_NOTFOUND) starts again, a few times at most.
#pragma once

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace zl {

class AMapMirror : public Handler {
 public:
  explicit AMapMirror(const vector<unsigned>& source);
  ~AMapMirror() override;

  const vector<unsigned>& source() const { return source_; }
  void setRowFilter(function<bool(const message&)> accept) { rowFilter_ = accept; }
  // Tagged ids of the fields to keep; empty = all.
  void setFieldFilter(const vector<uint32_t>& tagged) { fields_ = tagged; }
  void setOnChange(function<void()> cb) { onChange_ = cb; }

  void subscribe();
  // Synchronous full read (waiting exchanges).
  bool refresh();
  // Background full read; the copy is replaced when the last page arrived.
  void refreshAsync();
  bool refreshing() const { return async_ != 0xffffffffu; }
  void cleanup();

  // The row with this id, or null.
  const message* find(unsigned id) const;
  // Rows in mirror order (the source's listing order; new rows at the end).
  const vector<message>& rows() const { return rows_; }
  unsigned size() const { return unsigned(rows_.size()); }

  message cmdUnknown(const message& req, unsigned cmd) override;

 private:
  // Applies one row (insert or replace); false when the filter dropped it.
  void applyRow(const message& row);
  void removeRow(unsigned id);
  message keep(const message& row) const;
  bool fromSource(const vector<uint32_t>& from) const;
  void changed();

  vector<unsigned> source_;
  function<bool(const message&)> rowFilter_;
  vector<uint32_t> fields_;
  function<void()> onChange_;
  vector<message> rows_;
  // Starts an async refresh; `retries` = restarts left after ERR_NOTFOUND.
  void startRefresh(unsigned retries);
  void refreshDone(unsigned retries);

  vector<message> pending_;  // rows of a running async refresh
  vector<message> during_;   // notice rows received while it runs
  message asyncError_;       // error reply that ended it (empty = complete)
  unsigned async_ = 0xffffffffu;
  bool subscribed_ = false;
};

}  // namespace zl
