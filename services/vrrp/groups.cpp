// VRRP groups: interfaces that change state as one. The authority elects
// like any instance; the members take its state, and a lost parent link
// anywhere in the group takes the whole group to fail.
#include <algorithm>

#include "core/iostream.h"
#include "services/vrrp/logs.h"
#include "services/vrrp/service.h"

namespace vrrp {

void VrrpService::markGroup(unsigned group) {
  if (group == 0) return;
  auto at = std::lower_bound(mGroupsMarked.begin(), mGroupsMarked.end(), group);
  if (at == mGroupsMarked.end() || *at != group) mGroupsMarked.insert(at, group);
  if (!mGroupEval.armed()) mGroupEval.start(0);
}

void VrrpService::evaluateGroups() {
  vector<unsigned> groups = mGroupsMarked;
  for (unsigned g : groups) {
    // Marked again while it was evaluated: it stays for the next pass.
    auto at = std::lower_bound(mGroupsMarked.begin(), mGroupsMarked.end(), g);
    if (at != mGroupsMarked.end() && *at == g) mGroupsMarked.erase(at);
    evaluateGroup(g);
  }
  if (!mGroupsMarked.empty()) mGroupEval.start(0);
}

void VrrpService::evaluateGroup(unsigned g) {
  cout << "groupStateNotify(" << g << ")" << endl;
  Instance* authority = nullptr;
  bool linkDown = false, any = false;
  for (Slot& s : mSlots) {
    const Instance& inst = *s.inst;
    if (inst.entry().disabled || inst.group() != g) continue;
    any = true;
    if (inst.isAuthority()) authority = s.inst;
    if (!inst.parentUp()) linkDown = true;
  }
  if (!any) {
    cout << "Group " << g << " has no active members" << endl;
    return;
  }
  unsigned state = FAIL;
  if (authority) {
    if (!linkDown) {
      state = authority->state();
      if (state == FAIL) {
        state = BACKUP;
        cout << "All group members are ok now" << endl;
      }
    }
    setGroupState(*find(authority->entry().id), authority, state);
  } else {
    cout << "Group " << g << " has no master!" << endl;
  }
  // Ids, not slots: a state change may reach the bus and come back.
  vector<unsigned> members;
  for (Slot& s : mSlots)
    if (s.inst != authority && !s.inst->entry().disabled && s.inst->group() == g) members.push_back(s.id);
  for (unsigned id : members)
    if (Slot* s = find(id)) setGroupState(*s, authority, state);
}

void VrrpService::setGroupState(Slot& s, const Instance* authority, unsigned state) {
  Instance& inst = *s.inst;
  if (inst.entry().disabled) return;
  bool inOrder = &inst == authority ||
                 (authority && authority->ready(true) && authority->group() == inst.group());
  cout << inst.prefix() << "groupStateNotify state=" << state << " groupOK=" << (inst.groupInOrder() ? 1 : 0)
       << endl;
  if (inOrder != inst.groupInOrder()) {
    inst.setGroupInOrder(inOrder);
    if (!s.busy) sendStatus(s);
  }
  if (state == inst.state()) return;
  const string& name = inst.entry().name;
  switch (state) {
    case INIT: cout << inst.prefix() << " attempt to force INIT state!" << endl; break;
    case MASTER:
      infoLog() << name << " now MASTER (set by VRRP Group)" << endl;
      inst.becomeMaster();
      break;
    case BACKUP:
      infoLog() << name << " now BACKUP (set by VRRP Group)" << endl;
      inst.becomeBackup();
      break;
    default:
      infoLog() << name << " now FAIL (set by VRRP Group)" << endl;
      inst.becomeFail(false);
      break;
  }
}

}  // namespace vrrp
