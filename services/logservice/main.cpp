// logservice: the logging service (bus service 3). Wires the tables, the
// inputs and the targets together and runs the loop.
#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/mirror.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/logservice/actions.h"
#include "services/logservice/echo_target.h"
#include "services/logservice/email_target.h"
#include "services/logservice/inputs.h"
#include "services/logservice/logsocket.h"
#include "services/logservice/memory_target.h"
#include "services/logservice/postlog.h"
#include "services/logservice/remote_target.h"
#include "services/logservice/routing.h"
#include "services/logservice/rules.h"
#include "services/logservice/service.h"
#include "services/logservice/topics.h"

using namespace logsvc;

namespace {

// Mirrors only the name field of the given table, since markName() in the packet input reads
// nothing else from a row.
zl::AMapMirror* makeNameMirror(unsigned table) {
  zl::AMapMirror* m = new zl::AMapMirror(vector<unsigned>{20, table});
  m->setFieldFilter(vector<uint32_t>{STD_NAME.tagged()});
  return m;
}

// Takes a part out of the service, so that nothing reaches it through svc
// any more, then deletes it.
template <class T>
void retire(T*& slot, T* part) {
  slot = nullptr;
  delete part;
}

// The input's own destructor may close it again, as PacketInput's does; close() resets its
// members, so the second call finds nothing to do.
void closeInput(LogChannel* input) {
  if (!input) return;
  input->close();
  delete input;
}

}  // namespace

int main() {
  Service& svc = service();
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  svc.loop = loop;
  LineHandler* lines = new LineHandler();
  BufferTable* buffers = new BufferTable();
  svc.lines = lines;
  svc.buffers = buffers;
  zl::Handler* ifnames = makeInterfaceNames();

  insmod("misc/ulog.ko", "");
  LogChannel* packet = makePacketInput(ifnames);
  if (packet) {
    LogChannel::OpenResult r = packet->open();
    // Only FAILED ends the service. With ABSENT the input stays closed and everything else runs as
    // usual.
    if (r == LogChannel::FAILED) return 1;
  }

  ActionTable* actions = new ActionTable();
  RuleTable* rules = new RuleTable();
  TopicTable* topics = new TopicTable();
  svc.actions = actions;
  svc.rules = rules;
  svc.topics = topics;
  topics->readFile(zl::rootPath("/zelu/etc/lognames"));

  zl::AMapMirror* packetMarks = makeNameMirror(13);
  zl::AMapMirror* connMarks = makeNameMirror(14);

  LogChannel* kernel = makeKernelInput(ifnames);
  // The result is not checked: unlike the packet channel, a kernel input that does not open never
  // stops the service.
  if (kernel) kernel->open();

  EchoState* echo = new EchoState();
  RemoteState* remote = new RemoteState();
  EmailQueues* email = new EmailQueues();
  svc.echo = echo;
  svc.remote = remote;
  svc.email = email;
  remote->start();

  loop->addHandler(4, lines);
  loop->addHandler(5, buffers);
  // PacketInput::markName() reaches handlers 100 and 101 through the looper of this handler.
  if (ifnames) loop->addHandler(0, ifnames);
  loop->addHandler(1, actions);
  loop->addHandler(2, rules);
  loop->addHandler(3, topics);
  actions->init();
  rules->init();
  // The numbers 100 and 101 are repeated as constants in packet_input.cpp, which casts whatever it
  // finds there to AMapMirror. Change both places together, and put no other type of handler under
  // them.
  loop->addHandler(100, packetMarks);
  packetMarks->subscribe();
  packetMarks->refreshAsync();
  loop->addHandler(101, connMarks);
  connMarks->subscribe();
  connMarks->refreshAsync();

  actions->addDefaults();
  rules->makeAllTargets();
  rules->addDefaults();
  // The packet input was opened with an empty target list; this first rebuild makes it compute the
  // list and, if some target wants its lines, start the interface-name table.
  rebuild();

  readPostlog(zl::rootPath("/flash/postlog"));

  LogServer* server = new LogServer();
  if (!server->open()) return 1;

  loop->run();

  server->close();
  remote->stop();
  echo->flush();
  echo->stopTimers();
  email->stop();
  if (ifnames) dropInterfaceNames(ifnames);
  closeInput(kernel);
  // PacketInput::close() may still call stop() on ifnames, so the input goes first and ifnames is
  // deleted further down.
  closeInput(packet);
  delete server;
  // Rules release their targets while the buffers still exist.
  retire(svc.rules, rules);
  retire(svc.actions, actions);
  retire(svc.topics, topics);
  delete packetMarks;
  delete connMarks;
  retire(svc.echo, echo);
  retire(svc.remote, remote);
  retire(svc.email, email);
  // Each buffer's destructor drops its lines through svc.lines, so the line handler is retired
  // after the buffers.
  retire(svc.buffers, buffers);
  retire(svc.lines, lines);
  delete ifnames;
  // The looper goes after the handlers that were added to it.
  retire(svc.loop, loop);
  return 0;
}
