// zl::DeviceMirror: a local copy of the network service's devices [20,0].
//
// The mirror is a handler (the program registers it under its own number).
// subscribe() asks [20,0] for its device notices (codes 0x10004, a device's
// state changed, and 0x10003, a rename; both carry the device object's
// fields at top level, STD_ID its id); updateAsync(id) fetches one device
// with CMD_GETOBJ; refreshAsync() reads every device with paged get-alls;
// cleanup() unsubscribes, cancels pending fetches and empties the copy.
//
// Each applied device record (notice, fetched object, listed row) that the
// filter accepts replaces the stored one and then runs the device callback
// with it (a record that carries only some fields replaces just those);
// when its interface index (field 0x10004) differs from the stored
// one the interface callback runs as well (id, new index, record). A
// record with STD_REMOVED != 0 drops the device (the interface callback
// then gets index 0). A refused record drops a stored copy silently.
// Notices from anyone but [20,0] are ignored; a failed fetch leaves the
// copy as it was.
#pragma once

#include "core/function.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace zl {

class DeviceMirror : public Handler {
 public:
  enum : unsigned {
    CODE_STATE = 0x10004,
    CODE_RENAME = 0x10003,
    FIELD_INDEX = 0x10004,
    NO_DEVICE = 0xffffffffu,
  };

  DeviceMirror();
  // A mirror of another source path (tests, other network tables).
  explicit DeviceMirror(const vector<unsigned>& source);
  ~DeviceMirror() override;

  const vector<unsigned>& source() const { return source_; }
  void setFilter(function<bool(const message&)> accept) { filter_ = accept; }
  void setOnDeviceChange(function<void(const message&)> cb) { onDevice_ = cb; }
  void setOnInterfaceChange(function<void(unsigned devid, unsigned ifindex, const message&)> cb) {
    onInterface_ = cb;
  }

  void subscribe();
  void cleanup();
  // Fetches device `devid` from the source, then applies it.
  void updateAsync(unsigned devid);
  // Reads every device in the background.
  void refreshAsync();
  bool pending() const { return !posts_.empty() || getall_ != 0xffffffffu; }

  // The kernel interface index of a device (0 when unknown).
  unsigned devid2ifindex(unsigned devid) const;
  // The device with that interface index (NO_DEVICE when none).
  unsigned ifindex2devid(unsigned ifindex) const;
  // The stored device record, or null.
  const message* devid2msg(unsigned devid) const;
  unsigned size() const { return unsigned(devices_.size()); }

  message cmdUnknown(const message& req, unsigned cmd) override;

 private:
  void apply(const message& dev);
  void drop(unsigned devid);
  bool fromSource(const vector<unsigned>& from) const;

  vector<unsigned> source_;
  function<bool(const message&)> filter_;
  function<void(const message&)> onDevice_;
  function<void(unsigned, unsigned, const message&)> onInterface_;
  map<unsigned, message> devices_;
  struct Post {
    unsigned seq, id;
  };
  vector<Post> posts_;
  unsigned nextSeq_ = 1;
  unsigned getall_ = 0xffffffffu;
  bool subscribed_ = false;
};

}  // namespace zl
