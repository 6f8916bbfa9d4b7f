#include "services/brisconf/mode_manager.h"

#include <stdio.h>
#include <sys/stat.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "services/brisconf/caps.h"

namespace brisconf {

namespace {

// The store's directory, made when missing so the first save succeeds.
const char* storePath() {
  mkdir(zl::rootPath("/zelu").c_str(), 0755);
  mkdir(zl::rootPath("/zelu/store").c_str(), 0755);
  return "/zelu/store/brisconf";
}

}  // namespace

ModeManager::ModeManager() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), store_(storePath()) {
  add_policy(CMD_CAPS, CAPS_POLICY);
  if (store_.has(ACTIVE_RECORD)) {
    zl::message rec = store_.get(ACTIVE_RECORD);
    const uint32_t* stored = rec.find(zl::u32_id(1));
    active_ = stored && *stored < MODES ? *stored + 1 : 0;
  }
  lteKit_ = isLteKit();
}

ModeManager::~ModeManager() {
  if (ifaces_) ifaces_->unlisten(&ModeManager::onInterfaces, this);
}

void ModeManager::watchInterfaces(ObjMap* ifaces) {
  ifaces_ = ifaces;
  ifaces_->listen(&ModeManager::onInterfaces, this);
  computeCaps();
}

void ModeManager::onInterfaces(void* self) { static_cast<ModeManager*>(self)->computeCaps(); }

void ModeManager::computeCaps() {
  static const std::map<uint32_t, zl::message> none;
  caps_ = computeCapsOf(ifaces_ ? ifaces_->objects() : none, lteKit_);
  printf("caps=%u\n", caps_);
  fflush(stdout);
}

zl::message ModeManager::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != CMD_CAPS) return zl::Looper::cmdUnknown(req, cmd);
  zl::message reply;
  reply.set(zl::u32_id(1), caps_);
  return reply;
}

}  // namespace brisconf
