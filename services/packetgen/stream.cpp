#include "services/packetgen/stream.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/port.h"
#include "services/packetgen/raw_template.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {
const zl::u32_id kIface(1);
const zl::u32_id kNumber(3);
const zl::u32_id kMin(4);
const zl::u32_id kMax(5);
const zl::u32_id kPps(6);
const zl::u32_id kMbps(7);
const zl::u32_id kTemplate(8);
const zl::u32_id kPort(9);
const zl::bool_id kPortSet(10);
const zl::u32_id kTemplatePort(11);
const zl::u32_id kCount(12);
const zl::u32_id kFirstCpu(13);
const zl::u32_id kLastCpu(14);
}  // namespace

uint32_t GeneratorStream::effectivePort() const {
  if (portSet) return port;
  if (tmpl && tmpl->portSet) return tmpl->port;
  return 0xffffffffu;
}

void GeneratorStream::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_NAME, title);
  msg.set(STD_DISABLED, disabled);
  msg.set(kPort, port);
  msg.set(kPortSet, portSet);
  msg.set(kNumber, number);
  msg.set(kMin, minSize);
  msg.set(kMax, maxSize);
  msg.set(kPps, pps);
  msg.set(kMbps, mbps);
  msg.set(kTemplate, templateId);
  msg.set(kCount, count);
  msg.set(kFirstCpu, firstCpu);
  msg.set(kLastCpu, lastCpu);
  if (flags & SAVE_STORE) return;
  msg.set(STD_INVALID, tmpl == nullptr);
  if (tmpl && tmpl->portSet) msg.set(kTemplatePort, tmpl->port);
  uint32_t iface = 0xffffffffu;
  if (GeneratorPort* p = service().ports().get(effectivePort())) iface = p->iface;
  msg.set(kIface, iface);
}

void GeneratorStream::load(const zl::message& msg, unsigned) {
  title = msg.get(STD_NAME, title);
  disabled = msg.get(STD_DISABLED, disabled);
  port = msg.get(kPort, port);
  portSet = msg.get(kPortSet, portSet);
  number = msg.get(kNumber, number);
  minSize = msg.get(kMin, minSize);
  maxSize = msg.get(kMax, maxSize);
  pps = msg.get(kPps, pps);
  mbps = msg.get(kMbps, mbps);
  templateId = msg.get(kTemplate, templateId);
  count = msg.get(kCount, count);
  firstCpu = msg.get(kFirstCpu, firstCpu);
  lastCpu = msg.get(kLastCpu, lastCpu);
}

StreamTable::StreamTable() : zl::ASecMap("/zelu/store/trafic-generator-streams", 1, 0xfffffffdu, false) {}

zl::ASecMap::Entry* StreamTable::createObject() {
  GeneratorStream* s = new GeneratorStream;
  s->lastCpu = zl::getCpuCount() - 1;
  return s;
}

void StreamTable::copyObject(Entry* dst, const Entry* src) {
  GeneratorStream* d = static_cast<GeneratorStream*>(dst);
  const GeneratorStream* s = static_cast<const GeneratorStream*>(src);
  d->title = s->title;
  d->disabled = s->disabled;
  d->port = s->port;
  d->portSet = s->portSet;
  d->number = s->number;
  d->minSize = s->minSize;
  d->maxSize = s->maxSize;
  d->pps = s->pps;
  d->mbps = s->mbps;
  d->templateId = s->templateId;
  d->count = s->count;
  d->firstCpu = s->firstCpu;
  d->lastCpu = s->lastCpu;
  d->present = s->present;
  d->tmpl = s->tmpl;
}

void StreamTable::resolveTemplate(GeneratorStream* s) {
  RawPacketTemplate* t = service().rawTemplates().get(s->templateId);
  s->tmpl = t && !t->removed ? t : nullptr;
}

void StreamTable::init() {
  zl::ASecMap::init();
  for (Entry* e = first(); e; e = next(e)) {
    GeneratorStream* s = static_cast<GeneratorStream*>(e);
    s->present = true;
    resolveTemplate(s);
  }
}

zl::message StreamTable::streamCheck(GeneratorStream* s) {
  if (s->disabled) return zl::message();
  if (s->title.empty()) return zl::errorMsg(ERR_FAILED, "cannot set empty name");
  for (Entry* e = first(); e; e = next(e)) {
    GeneratorStream* o = static_cast<GeneratorStream*>(e);
    if (o->id() == s->id()) continue;
    if (o->title == s->title) return zl::errorMsg(ERR_FAILED, "already have such name");
    if (!o->disabled && o->port == s->port && o->number == s->number)
      return zl::errorMsg(ERR_FAILED, "already have active stream with such port and num");
  }
  return zl::message();
}

zl::message StreamTable::checkAdd(Entry* e) {
  GeneratorStream* s = static_cast<GeneratorStream*>(e);
  if (s->title.empty()) {
    for (;;) {
      string n = zl::str("str%u", counter_);
      bool taken = false;
      for (Entry* o = first(); o && !taken; o = next(o)) taken = static_cast<GeneratorStream*>(o)->title == n;
      if (!taken) {
        s->title = n;
        break;
      }
      ++counter_;
    }
  }
  resolveTemplate(s);
  return streamCheck(s);
}

zl::message StreamTable::checkSet(Entry* e, Entry*) {
  GeneratorStream* s = static_cast<GeneratorStream*>(e);
  zl::message err = streamCheck(s);
  if (zl::isError(err)) return err;
  resolveTemplate(s);
  return zl::message();
}

zl::message StreamTable::checkRemove(Entry* e) {
  static_cast<GeneratorStream*>(e)->present = false;
  return zl::message();
}

void StreamTable::afterAdd(Entry* e) {
  GeneratorStream* s = static_cast<GeneratorStream*>(e);
  s->present = true;
  if (s->minSize == 0 && s->maxSize == 0) {
    unsigned mtu = service().frameMtu(s->effectivePort());
    if (mtu) {
      s->minSize = mtu;
      s->maxSize = mtu;
    }
  }
  changed(s);
}

void StreamTable::repoint(RawPacketTemplate* t) {
  for (Entry* e = first(); e; e = next(e)) {
    GeneratorStream* s = static_cast<GeneratorStream*>(e);
    if (s->templateId != t->id()) continue;
    s->tmpl = t->removed ? nullptr : t;
    changed(s, false);
  }
}

void StreamTable::portChanged(unsigned portId) {
  for (Entry* e = first(); e; e = next(e)) {
    GeneratorStream* s = static_cast<GeneratorStream*>(e);
    if (s->port == portId) changed(s, false);
  }
}

}  // namespace pgen
