#include "platform/qmsg/devmirror.h"

namespace zl {

DeviceMirror::DeviceMirror() : source_({20, 0}) {}
DeviceMirror::DeviceMirror(const vector<unsigned>& source) : source_(source) {}
DeviceMirror::~DeviceMirror() {}
void DeviceMirror::subscribe() {}
void DeviceMirror::cleanup() {}
void DeviceMirror::updateAsync(unsigned) {}
void DeviceMirror::refreshAsync() {}
unsigned DeviceMirror::devid2ifindex(unsigned) const { return 0; }
unsigned DeviceMirror::ifindex2devid(unsigned) const { return NO_DEVICE; }
const message* DeviceMirror::devid2msg(unsigned) const { return nullptr; }
message DeviceMirror::cmdUnknown(const message& req, unsigned cmd) { return Handler::cmdUnknown(req, cmd); }
void DeviceMirror::apply(const message&) {}
void DeviceMirror::drop(unsigned) {}
bool DeviceMirror::fromSource(const vector<unsigned>&) const { return false; }

}  // namespace zl
