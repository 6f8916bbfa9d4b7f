/*
 * Keeps, per issuer hash, a list of owners whose position is the N of their link name. Allocation
 * appends and release fills the hole with the last owner, so the numbers run from 0 without gaps.
 * Release changes the links on disk itself, while allocate only reserves a number and leaves
 * making the link to its caller.
 */
#include "services/vossa/crl/crl_links.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"

namespace vossa {

string CrlLinkIndexes::linkName(uint32_t hash, unsigned index) { return zl::str("%08x.r%d", hash, int(index)); }

string CrlLinkIndexes::linkPath(uint32_t hash, unsigned index) {
  return zl::rootPath("/var/cm/hash_sha1/" + linkName(hash, index));
}

// The pointer is good only until groups_ next gains or loses an element.
CrlLinkIndexes::Group* CrlLinkIndexes::group(uint32_t hash, bool create) {
  for (Group& g : groups_)
    if (g.hash == hash) return &g;
  if (!create) return nullptr;
  Group g;
  g.hash = hash;
  groups_.push_back(g);
  return &groups_.back();
}

const CrlLinkIndexes::Group* CrlLinkIndexes::group(uint32_t hash) const {
  for (const Group& g : groups_)
    if (g.hash == hash) return &g;
  return nullptr;
}

void CrlLinkIndexes::dropGroup(uint32_t hash) {
  for (unsigned i = 0; i < groups_.size(); ++i)
    if (groups_[i].hash == hash) {
      groups_.erase(groups_.begin() + i);
      return;
    }
}

unsigned CrlLinkIndexes::indexOf(uint32_t hash, CrlLinkOwner owner) const {
  const Group* g = group(hash);
  if (!g) return kNoIndex;
  for (unsigned i = 0; i < g->owners.size(); ++i)
    if (g->owners[i] == owner) return i;
  return kNoIndex;
}

unsigned CrlLinkIndexes::allocate(uint32_t hash, CrlLinkOwner owner) {
  // Asking again returns the same index, so callers may repeat the call.
  unsigned have = indexOf(hash, owner);
  if (have != kNoIndex) return have;
  Group* g = group(hash, true);
  g->owners.push_back(owner);
  return g->owners.size() - 1;
}

// With owners A, B, C, releasing A deletes .r0, renames .r2 to .r0 and leaves C, B; B keeps index
// 1.
void CrlLinkIndexes::release(uint32_t hash, CrlLinkOwner owner) {
  unsigned index = indexOf(hash, owner);
  if (index == kNoIndex) return;
  Group* g = group(hash, false);
  string mine = linkPath(hash, index);
  ::unlink(mine.c_str());
  unsigned last = g->owners.size() - 1;
  if (index != last) {
    // The highest index takes the hole, so the indexes stay dense.
    CrlLinkOwner mover = g->owners[last];
    string from = linkPath(hash, last);
    cerr << "mv symlink " << from << " > " << mine << endl;
    if (rename(from.c_str(), mine.c_str()) != 0) cerr << "mv crl link failed: " << strerror(errno) << endl;
    g->owners[index] = mover;
    g->owners.pop_back();
    // Called after the list is updated, so indexOf already gives the new index.
    if (moved_) moved_(mover, index);
    return;
  }
  g->owners.pop_back();
  // Only a sole owner can leave the group empty; the branch above keeps at least one.
  if (g->owners.empty()) dropGroup(hash);
}

}  // namespace vossa
