// Shared set-up of the logging service's fuzz targets: the tables as the
// service makes them (on a runtime root of its own under /tmp), the default
// actions, and rules that send lines to memory buffers: every line, lines
// of topic 1 with a prefix, and every line without topic 5 to a small
// buffer that wraps. An interface-name table knows index 1 as "ether1".
#pragma once

#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/logservice/actions.h"
#include "services/logservice/ifnames.h"
#include "services/logservice/memory_target.h"
#include "services/logservice/routing.h"
#include "services/logservice/rules.h"
#include "services/logservice/service.h"
#include "services/logservice/topics.h"

namespace logsvc_fuzz {

struct ServiceEnv {
  logsvc::IfNames* ifnames;

  ServiceEnv() {
    static char root[] = "/tmp/logservice-fuzz-XXXXXX";
    if (!mkdtemp(root)) abort();
    setenv("OMBRELIX_ROOT", root, 1);
    using namespace logsvc;
    Service& svc = service();
    svc.loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    svc.lines = new LineHandler();
    svc.buffers = new BufferTable();
    svc.actions = new ActionTable();
    svc.rules = new RuleTable();
    svc.topics = new TopicTable();
    svc.loop->addHandler(4, svc.lines);
    svc.loop->addHandler(5, svc.buffers);
    svc.loop->addHandler(1, svc.actions);
    svc.loop->addHandler(2, svc.rules);
    svc.loop->addHandler(3, svc.topics);
    ifnames = new IfNames();
    svc.loop->addHandler(0, ifnames);
    svc.actions->init();
    svc.rules->init();
    svc.actions->addDefaults();

    zl::message small;
    small.set(zl::string_id(1), string("small"));
    small.set(zl::u32_id(2), 0u);  // memory
    small.set(zl::u32_id(3), 20u);
    unsigned smallId = svc.actions->cmdAddObj(small).get(STD_ID, 0u);
    addRule({}, {}, "", 0);
    addRule({1}, {}, "one: ", 0);
    addRule({}, {5}, "", smallId);
    svc.rules->makeAllTargets();
    rebuild();

    addInterfaces();
    cout.flush();
  }

  void addInterfaces() {
    zl::message ifc;
    ifc.set(STD_ID, 7u);
    ifc.set(zl::u32_id(logsvc::IfNames::CODE_INDEX), 1u);
    ifc.set(zl::string_id(logsvc::IfNames::FIELD_NAME), string("ether1"));
    ifnames->apply(ifc);
  }

  static void addRule(const vector<uint32_t>& topics, const vector<uint32_t>& excluded, const char* prefix,
                      unsigned action) {
    zl::message m;
    if (!topics.empty()) m.set(zl::u32_array_id(1), topics);
    if (!excluded.empty()) m.set(zl::u32_array_id(2), excluded);
    if (*prefix) m.set(zl::string_id(3), string(prefix));
    m.set(zl::u32_id(4), action);
    logsvc::service().rules->cmdAddObj(m);
  }
};

}  // namespace logsvc_fuzz
