/*
 * Runs a UPS through a Linux hiddev device. startUsb() finds and opens the device, binds its
 * usages and queues the first reads; monitorTick() then empties the queue, writes pending values,
 * reads usages back and queues the next round. Events that come between ticks enter through
 * onReady(). When the device goes away, lost() stops the link and arms a retry that begins again
 * at startUsb(). The links share a registry of the device numbers they hold, so that a search by
 * serial number passes over devices in use.
 */
#include "services/ups/usb.h"

#include <errno.h>
#include <linux/ioctl.h>
#include <linux/hiddev.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/ups/logs.h"
#include "services/ups/policy.h"
#include "services/ups/usb_events.h"

namespace ups {

namespace {

// Both lists hold indices into map_. The first is queued once per start, the second at the end of
// each monitor tick.
const unsigned kStartActions[] = {5, 4, 18, 14, 23};
const unsigned kMonitorActions[] = {3, 8, 9, 11, 13, 10, 17, 12, 19, 21};
const unsigned TEST_INDEX = 21, ALARM_INDEX = 23;

// The devices running USB UPSes hold: device number + 1 and serial number.
struct Held {
  unsigned number;
  string serial;
};
vector<Held>& registry() {
  static vector<Held> r;
  return r;
}
bool registered(unsigned number) {
  for (const Held& h : registry())
    if (h.number == number) return true;
  return false;
}
void unregister(unsigned number) {
  vector<Held>& r = registry();
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i].number == number) {
      r.erase(r.begin() + i);
      return;
    }
}

}  // namespace

UsbLink::UsbLink(Ups& u) : u_(u) {
  for (unsigned i = 0; i < VALUE_COUNT; ++i) queued_[i] = false;
  monitor_.setCallback([this] { monitorTick(); });
  retry_.setCallback([this] { retryTick(); });
}

UsbLink::~UsbLink() { stop(); }

zl::message UsbLink::start(bool retry) {
  zl::message r = startUsb();
  if (zl::isError(r) && retry) armRetry();
  return r;
}

void UsbLink::armRetry() {
  // A retry already waiting keeps its time; starting it again would push it back.
  if (!retry_.armed()) retry_.start(RETRY_TICKS);
}

void UsbLink::retryTick() {
  cout << "USB: retry " << u_.serial << endl;
  // An error is the only case to handle here: when the known serial number is not found,
  // startUsb() arms the retry itself and returns an empty message.
  if (zl::isError(startUsb())) {
    stop();
    armRetry();
  }
}

zl::message UsbLink::startUsb() {
  stop();
  // Unsigned on purpose of the range check below: port 0x80000001 counts as USB but lies under the
  // base, wraps to 0xffffffff and is not opened.
  unsigned n = u_.port - USB_PORT_BASE;
  bool opened = n < HID_MAX_DEVICES && dev_.open(hidPath(n));
  // With no serial number known yet, the device on the configured port is adopted and its serial
  // number stored, to recognise it by later.
  if (u_.serial.empty()) {
    if (!opened) return zl::errorMsg(ERR_FAILED, "Unable to initialize the UPS!");
    u_.serial = dev_.serialNumber();
    if (!u_.serial.empty()) u_.configChanged();
  } else if (!opened || dev_.serialNumber() != u_.serial) {
    dev_.close();
    bool found = false;
    for (unsigned m = 0; m < HID_MAX_DEVICES && !found; ++m) {
      if (m == n || registered(m + 1)) continue;
      if (!dev_.open(hidPath(m))) continue;
      if (dev_.serialNumber() == u_.serial) {
        found = true;
        n = m;
        // The port follows the device: configured as 0x80000002 (n = 0) and found at m = 2, it
        // becomes 0x80000004 and is stored.
        u_.port = USB_PORT_BASE + m;
        u_.configChanged();
      } else {
        dev_.close();
      }
    }
    if (!found) {
      // The caller gets no error in this case; the UPS is marked invalid while the retry waits.
      armRetry();
      u_.invalid = true;
      u_.changed();
      return zl::message();
    }
  }
  cout << "Found HID@" << (n + 1) << "," << dev_.product() << "," << u_.serial << endl;
  u_.invalid = false;
  devNumber_ = int(n + 1);
  registry().push_back({n + 1, u_.serial});
  u_.portText = hidPath(n);

  map_ = hidTable(dev_.product());
  walkReports(dev_, map_, [this](HidEntry& e, uint32_t v) { storeValue(e, v); });

  queue_.clear();
  // stop() empties the queue but leaves these flags. One left set would make queueAction() ignore
  // its index.
  for (unsigned i = 0; i < VALUE_COUNT; ++i) queued_[i] = false;
  // Stays invalid until monitorTick() has read a usage, even if the walk above has stored values.
  u_.invalid = true;
  u_.changed();
  zl::getRunner()->addSocket(dev_.pollFd(), zl::ThinRunner::READ, [this](int, unsigned ev) { onReady(ev); });
  watched_ = true;
  for (unsigned i : kStartActions) queueAction(i);
  if (!monitor_.armed()) monitor_.start(MONITOR_TICKS);
  return zl::message();
}

void UsbLink::stop() {
  // The descriptor leaves the runner while the device is still open, since pollFd() is asked of
  // dev_. The retry timer is cancelled below, so lost() and retryTick() must call armRetry() after
  // stop().
  if (watched_) zl::getRunner()->removeSocket(dev_.pollFd());
  watched_ = false;
  dev_.close();
  retry_.stop();
  monitor_.stop();
  map_.clear();
  queue_.clear();
  if (devNumber_ >= 0) unregister(unsigned(devNumber_));
  devNumber_ = -1;
  if (!u_.values.empty()) {
    u_.values.clear();
    u_.changed();
  }
}

void UsbLink::queueAction(unsigned index) {
  if (index >= VALUE_COUNT || queued_[index]) return;
  queue_.push_back(index);
  queued_[index] = true;
}

void UsbLink::storeValue(HidEntry& e, uint32_t v) {
  if (e.kind == HK_STRING) {
    if (e.key == NO_KEY) return;
    string s;
    // For a string usage v is the index of the device string, not the value. A failed or empty
    // read still stores a text, so the key is present either way.
    if (!dev_.stringAt(v, s))
      s = "Unknown (failed)";
    else if (s.empty())
      s = "(no value)";
    u_.values.set(zl::string_id(e.key), s);
    return;
  }
  hidStoreValue(e, v, u_.values);
}

void UsbLink::monitorTick() {
  cout << "monitorHidChanges: actionQueue.size(): " << queue_.size() << endl;
  zl::message before = u_.values;
  kstub::Device& d = dev_.device();
  while (!queue_.empty()) {
    unsigned index = queue_[0];
    queue_.erase(queue_.begin());
    queued_[index] = false;
    HidEntry& e = map_[index];
    if (!e.bound) continue;
    struct hiddev_usage_ref ref;
    memset(&ref, 0, sizeof ref);
    ref.report_id = e.reportId;
    ref.field_index = e.fieldIndex;
    ref.usage_index = e.usageIndex;
    ref.usage_code = e.usage;
    // HIDIOCSUSAGE puts the value into the kernel's copy of the report and HIDIOCSREPORT sends
    // that report to the device. Zero means nothing to write, and pending is cleared first, so a
    // failed write is not repeated by itself.
    if (e.pending) {
      cout << "hid set " << e.pending << endl;
      ref.report_type = HID_REPORT_TYPE_FEATURE;
      ref.value = int32_t(e.pending);
      e.pending = 0;
      if (d.ioctl(HIDIOCSUSAGE, &ref, sizeof ref) < 0)
        cout << "UPS: USB: ioctl HIDIOCSUSAGE failed: " << strerror(errno) << endl;
      struct hiddev_report_info ri;
      memset(&ri, 0, sizeof ri);
      ri.report_type = HID_REPORT_TYPE_FEATURE;
      ri.report_id = e.reportId;
      if (d.ioctl(HIDIOCSREPORT, &ri, sizeof ri) < 0)
        cout << "UPS: USB: ioctl HIDIOCSREPORT failed: " << strerror(errno) << endl;
    }
    // The write used a feature report; the read goes back to the report type the entry is bound
    // to.
    ref.report_type = e.reportType;
    ref.value = 0;
    if (d.ioctl(HIDIOCGUSAGE, &ref, sizeof ref) < 0) {
      int err = errno;
      debugLog() << "cannot read value from USB UPS: " << err << endl;
      cout << "UPS: USB: ioctl HIDIOCGUSAGE failed: " << strerror(err) << endl;
      cout << "'- ups cmd id: " << index << ", report id: 0x" << hex << e.reportId << ", report type: 0x"
           << e.reportType << ", usage code: 0x" << e.usage << dec << endl;
      continue;
    }
    u_.invalid = false;
    storeValue(e, uint32_t(ref.value));
  }
  powerAction(u_, false);
  for (unsigned i : kMonitorActions) queueAction(i);
  // Brings the device's alarm in line with the configuration. A USB reading yields 0 or 3, so
  // settings 1 and 2 could not match and become 0. With 2 configured and 3 reported, 0 is stored
  // and 2 is queued for writing; the next tick reads 2 back as alarm 0, and both agree.
  const uint32_t* reported = u_.values.find(K_ALARM);
  if (reported && *reported != u_.alarm) {
    if (u_.alarm == 1 || u_.alarm == 2) {
      u_.alarm = 0;
      u_.configChanged();
    }
    map_[ALARM_INDEX].pending = u_.alarm == 3 ? 1 : 2;
    queueAction(ALARM_INDEX);
  }
  // Has the kernel fetch the reports anew, so that the reads of the next tick find fresh values.
  d.ioctlValue(HIDIOCINITREPORT, 0);
  if (u_.values != before) u_.changed();
  monitor_.start(MONITOR_TICKS);
}

void UsbLink::lost() {
  u_.invalid = true;
  u_.changed();
  stop();
  armRetry();
}

void UsbLink::onReady(unsigned events) {
  if (events & (POLLERR | POLLHUP | POLLNVAL)) {
    lost();
    return;
  }
  uint32_t ref[6];
  // A whole reference is 24 bytes. EAGAIN and EINTR leave the link up, while end of file or
  // another error counts as a lost device.
  ssize_t n = dev_.device().read(ref, sizeof ref);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    lost();
    return;
  }
  if (size_t(n) < sizeof ref) return;  // not a whole usage reference
  event(ref);
}

void UsbLink::event(const uint32_t ref[6]) {
  zl::message before = u_.values;
  applyUsageEvent(u_, map_, ref, [this](HidEntry& e, uint32_t v) { storeValue(e, v); });
  if (u_.values != before) u_.changed();
}

zl::message UsbLink::command(unsigned cmd, const zl::message& req) {
  switch (cmd) {
    case 1:
      return zl::errorMsg(ERR_FAILED, "Cannot beep USB ups");
    case 2:
      return zl::errorMsg(ERR_FAILED, "Cannot calibrate USB ups");
    case 3:
      if (map_.size() <= TEST_INDEX || !map_[TEST_INDEX].bound) return zl::errorMsg(ERR_FAILED, "unsupported by UPS");
      // The value just waits in the entry until the next monitorTick(), so the empty reply means
      // queued, not done. Without key 1 in the request, 1 is written.
      map_[TEST_INDEX].pending = req.get(zl::u32_id(1), 1u);
      queueAction(TEST_INDEX);
      return zl::message();
  }
  return zl::errorMsg(ERR_FAILED, "Command not found");
}

}  // namespace ups
