// Hot-plug notice fields (command 0xD0001 to the manager's root handler)
// and the checks on what a notice asks the manager to make.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace portman {

const uint32_t CMD_HOTPLUG = 0xd0001;

const zl::string_id HP_MODALIAS(1);
const zl::u64_id HP_DEVNUM(3);
const zl::string_id HP_DEVKEY(4);
const zl::string_id HP_SYSPATH(5);
const zl::string_id HP_F6(6);
const zl::string_id HP_F7(7);
const zl::bool_id HP_NOREGISTER(8);
const zl::bool_id HP_ANNOUNCE_ONLY(13);

// The kernel's device number of a notice (major and minor in dev_t form).
dev_t noticeDevice(uint64_t v);
// True when /sys/dev/char/<major>:<minor>/subsystem is the tty class.
bool isTtyDevice(dev_t dev);
// The driver of the interface at sysfs path `sysPath` (below /sys): the
// file name of the link /sys<sysPath>/device/driver ("" when none). Paths
// with ".." components are refused.
string driverOf(const string& sysPath);
// The node of a hot-plugged channel: rootPath("/dev/ttyUSB<port>.<channel>").
string nodePath(unsigned port, unsigned channel);
// Makes the node (mode 0600) after removing an old node of that name; the
// mknod result (0 or -errno).
int makeNode(const string& path, dev_t dev);
// Removes the node when it is the character device this manager made for
// the channel (that path and that device number); true when removed.
bool removeOwnNode(const string& path, unsigned port, unsigned channel, uint32_t devnum);

}  // namespace portman
