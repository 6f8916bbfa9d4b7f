// What every log input of the service uses: topic lists, target lists, the
// routing of a line to its targets, and the channels that main opens.
//
// A line reaches the routing with a topic list. The routing turns a topic
// list into a target list (every enabled, valid rule whose topics match adds
// its targets, without duplicates); delivering a line through a target list
// hands it to each target in order. Target lists point into the rules: they
// stay valid until the next rebuild, so an input that caches one recomputes
// it from a rebuild hook (every rebuild runs every hook).
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/string_view.h"
#include "core/vector.h"

namespace zl {
class Handler;
}

namespace logsvc {

typedef vector<uint32_t> TopicList;

class Target;
typedef vector<Target*> TargetList;

// --- routing (routing.cpp) ---------------------------------------------------

// The target list of a topic list.
TargetList targetList(const TopicList& topics);
// Delivers one line through a target list (each target's prefix goes in
// front of the line for that target).
void deliver(const TargetList& targets, const TopicList& topics, string_view text);
// targetList + deliver, for inputs that do not cache.
void route(const TopicList& topics, string_view text);
// Topic names of a topic list joined by ',' (a number without topic gives an
// empty name).
string topicNames(const TopicList& topics);
// The number of a topic name; false when there is none.
bool topicNumber(const string& name, uint32_t& number);

// Called after every rebuild of the routing, in the order added. The handle
// (never 0) removes the hook again.
unsigned addRebuildHook(function<void()> hook);
void removeRebuildHook(unsigned handle);

// --- the kernel channels (kernel_input.cpp, packet_input.cpp, ifnames.cpp) ---

// A log channel that main opens at start and closes at the end.
class LogChannel {
 public:
  enum OpenResult {
    OPENED,
    // A stand-in channel that is not set up here: a warning was printed and
    // the service runs without it.
    ABSENT,
    // The channel failed to open; the reason was printed.
    FAILED,
  };
  virtual ~LogChannel() {}
  virtual OpenResult open() = 0;
  // Stops watching and closes the channel's socket.
  virtual void close() = 0;
};

// Provided by the kernel-channel files. The interface-name table is handler
// 0; both channels use it. A build without those files gets null from each
// (main then runs without the channels).
zl::Handler* makeInterfaceNames();
// Packet log: routes its lines with [8, 1]. A FAILED open ends the service.
LogChannel* makePacketInput(zl::Handler* interfaceNames);
// Kernel log: a failed open is only printed.
LogChannel* makeKernelInput(zl::Handler* interfaceNames);
// Drops the interface-name records at the end (may be a no-op).
void dropInterfaceNames(zl::Handler* interfaceNames);

// --- the log-socket record parser (logsocket.h) -------------------------------
// class LogConnection: feed(bytes) walks the records of one client as the
// socket reader does, without a socket when constructed with fd -1; see
// logsocket.h.

}  // namespace logsvc
