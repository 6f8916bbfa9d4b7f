// Media server devices and the life of their libraries: indexing steps,
// inotify watches and re-indexing.
#include "services/upnp/media_server.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/upnp/gena.h"
#include "services/upnp/hooks.h"
#include "services/upnp/media_mime.h"
#include "services/upnp/ssdp.h"

namespace upnp {

namespace {

// Creates the media servers of an interface and keeps their libraries current. buildMediaServers
// sets up device, services and inotify descriptor, then startIndexing begins a walk that indexStep
// continues from a timer, one slice per expiry. A finished walk announces the server; a change
// seen by inotify leads to reindex, which says byebye, raises the update id and starts over. The
// busy flag and the salt tie this together: lookups fail while a walk runs or when they carry the
// salt of an earlier one.
constexpr uint32_t WATCH_MASK = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF;

void setStatus(MediaLibrary& lib, const string& text) {
  // The status lives in the interface's media map, so the text is dropped if the server has no
  // entry there.
  if (!lib.state) return;
  auto it = lib.state->media.find(lib.serverId);
  if (it != lib.state->media.end()) it->second.status = text;
}

zl::ThinRunner* runner() {
  UpnpContext* ctx = context();
  return ctx && ctx->bus && ctx->bus->looper() ? &ctx->bus->looper()->runner() : nullptr;
}

void addWatch(MediaLibrary& lib, const string& path) {
  if (lib.inotifyFd < 0) return;
  int wd = inotify_add_watch(lib.inotifyFd, path.c_str(), WATCH_MASK);
  // A failed watch is not fatal; the directory is indexed but its changes go unnoticed.
  if (wd < 0) return;
  lib.watches.push_back(wd);
  cout << "inotify: start " << path << " , iid=" << wd << endl;
}

// SSDP alive or byebye for this server alone.
void announce(MediaLibrary& lib, bool byebye) {
  InterfaceState* ifs = lib.state;
  // Nothing is sent before the interface's SSDP side is up.
  if (!ifs || !ifs->started || ifs->ssdpSocket < 0) return;
  auto it = ifs->media.find(lib.serverId);
  if (it == ifs->media.end() || !it->second.device) return;
  UsnMap map;
  it->second.device->collectUsns(map);
  sendSsdpNotify(ifs->ssdpSocket, locationOf(ifs->address, it->second.device->descriptionPath), byebye, map);
}

// Ten letters from the platform's random source.
string newSalt() { return randomLetters(); }

void destroyLibrary(MediaLibrary* lib) {
  resetLibrary(*lib);
  if (lib->inotifyFd >= 0) {
    // Unregistered before the close, so the runner does not poll a descriptor number that may
    // already be reused.
    if (zl::ThinRunner* r = runner()) r->removeSocket(lib->inotifyFd);
    close(lib->inotifyFd);
    lib->inotifyFd = -1;
  }
  // The timer callback holds a pointer to lib and must not fire after the delete.
  lib->indexTimer.stop();
  delete lib->contentDirectory;
  lib->contentDirectory = nullptr;
  delete lib;
}

}  // namespace

// Requires inotifyFd to be still open if there are watches. Each removal queues an IN_IGNORED
// event, which onInotify skips.
void resetLibrary(MediaLibrary& lib) {
  lib.index.reset();
  for (int wd : lib.watches) {
    inotify_rm_watch(lib.inotifyFd, wd);
    cout << "inotify: stop iid=" << wd << endl;
  }
  lib.watches.clear();
  lib.busy = false;
}

void startIndexing(MediaLibrary& lib) {
  // Renewed first, so item requests from the previous run are refused even when this run fails
  // early.
  lib.salt = newSalt();
  lib.indexTimer.stop();
  resetLibrary(lib);
  string path = lookupUserFile(lib.basePath);
  if (path.empty()) {
    cout << "wrong userdir" << endl;
    setStatus(lib, "Wrong path");
    return;
  }
  string status;
  MediaLibrary* l = &lib;
  // Set before start, which already calls it for the folder itself.
  lib.index.onDirectory = [l](const string& dir) { addWatch(*l, dir); };
  if (!lib.index.start(path, status)) {
    setStatus(lib, status);
    return;
  }
  // Entries that come or go in this directory trigger a re-index too, even if the library folder
  // itself reports nothing.
  addWatch(lib, zl::rootPath("/ram/disks"));
  setStatus(lib, status);
  lib.indexTimer.setCallback([l] { indexStep(*l); });
  lib.indexTimer.start(0);
  lib.busy = true;
}

void indexStep(MediaLibrary& lib) {
  string status;
  MediaIndex::StepResult r = lib.index.step(MediaIndex::STEP_BUDGET, status);
  if (r == MediaIndex::MORE) {
    // Rearming instead of looping lets the looper serve other events between slices.
    lib.indexTimer.start(0);
    return;
  }
  if (r == MediaIndex::ABORTED) {
    // step has already emptied the index; this also drops the watches and clears busy.
    resetLibrary(lib);
    setStatus(lib, status);
    return;
  }
  // A truncated index stays usable, so it is announced like a full one and only the status text
  // differs.
  setStatus(lib, lib.index.truncated() ? string("Too many files") : status);
  announce(lib, false);
  lib.busy = false;
}

void reindex(MediaLibrary& lib) {
  announce(lib, true);
  // A new SystemUpdateID tells clients that what they have cached from the directory is outdated.
  lib.updateId += 1;
  if (lib.contentDirectory)
    setVariableValue(*lib.contentDirectory, "SystemUpdateID", zl::str("%u", lib.updateId));
  startIndexing(lib);
}

void onInotify(MediaLibrary& lib, int fd) {
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // The descriptor is non-blocking, so the read fails once the queue is empty. Draining it first
    // turns a burst of events into a single re-index.
    if (n <= 0) break;
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
      cout << "inotify event=" << zl::str("%x", e->mask) << endl;
      // IN_IGNORED is the echo of the watches removed by resetLibrary; counting it would make
      // every re-index start another.
      if (e->mask != IN_IGNORED) changed = true;
      // An event is a 16-byte header plus len bytes of padded name, so one with len 16 moves on by
      // 32.
      at += ssize_t(sizeof(inotify_event)) + ssize_t(e->len);
    }
  }
  if (changed) reindex(lib);
}

void buildMediaServers(InterfaceState& ifs) {
  UpnpContext* ctx = context();
  if (!ctx) return;
  for (auto& e : ifs.mediaConfigs) {
    const MediaServerConfig& cfg = e.second;
    uint32_t id = e.first;
    // Servers that already run are left alone, so a repeated call builds only the new ones.
    if (ifs.media.find(id) != ifs.media.end()) continue;
    MediaRuntime& rt = ifs.media[id];
    UpnpRootDevice* dev = new UpnpRootDevice;
    dev->info.deviceType = "schemas-upnp-org:device:MediaServer:1";
    dev->info.friendlyName = cfg.friendlyName;
    dev->info.UDN = zl::str("UUID-BELVANTI-MEDIA-SERVER-DEVICE-%u", id);
    dev->descriptionPath = zl::str("/mediaserver_description-%u.xml", id);
    addIcon(*dev, "image/gif", 16, 16, 8, "/logo16.gif");
    addIcon(*dev, "image/gif", 32, 32, 8, "/logo32.gif");
    addIcon(*dev, "image/gif", 48, 48, 8, "/logo48.gif");
    addIcon(*dev, "image/png", 120, 120, 24, "/logo120.png");
    string prefix = zl::str("media_%u", id);
    ServiceRecord cd = makeServiceRecord("ContentDirectory:1", "upnp-org", "ContentDirectory", "cd", prefix);
    ServiceRecord cm = makeServiceRecord("ConnectionManager:1", "upnp-org", "ConnectionManager", "cm", prefix);
    dev->services.push_back(cd);
    dev->services.push_back(cm);
    addStaticFile(*ctx, cd.SCPDURL, "contentdirectory.xml");
    addStaticFile(*ctx, cm.SCPDURL, "connectionmanager.xml");

    MediaLibrary* lib = new MediaLibrary;
    lib->basePath = cfg.path;
    lib->serverId = id;
    // The library keeps a pointer to the interface, so destroyMediaServers has to run before ifs
    // goes away.
    lib->state = &ifs;
    lib->contentDirectory = makeContentDirectory(*lib);
    rt.device = dev;
    rt.library = lib;
    // The same object as lib->contentDirectory; the library owns it and destroyLibrary deletes it.
    rt.contentDirectory = lib->contentDirectory;
    rt.connectionManager = makeConnectionManager();
    rt.cdEventUrl = cd.eventSubURL;
    rt.cdControlUrl = cd.controlURL;
    rt.cmEventUrl = cm.eventSubURL;
    rt.cmControlUrl = cm.controlURL;
    rt.status.clear();

    lib->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (lib->inotifyFd < 0) {
      cout << "inotify_init1: " << strerror(errno) << endl;
    } else if (zl::ThinRunner* r = runner()) {
      r->addSocket(lib->inotifyFd, zl::ThinRunner::READ, [lib](int fd, unsigned) { onInotify(*lib, fd); });
    }
    // Comes last, because the walk reports its status and announces the device through the
    // finished media entry.
    startIndexing(*lib);
  }
}

void destroyMediaServers(InterfaceState& ifs) {
  for (auto& e : ifs.media) {
    MediaRuntime& rt = e.second;
    rt.status.clear();
    delete rt.device;
    rt.device = nullptr;
    if (rt.library) destroyLibrary(rt.library);
    rt.library = nullptr;
    // Only cleared, since destroyLibrary has just deleted the service; the connection manager
    // belongs to rt and is deleted here.
    rt.contentDirectory = nullptr;
    delete rt.connectionManager;
    rt.connectionManager = nullptr;
  }
  ifs.media.clear();
}

void reindexMedia(InterfaceState& ifs) {
  for (auto& e : ifs.media)
    if (e.second.library) reindex(*e.second.library);
}

int mediaItem(InterfaceState& ifs, uint32_t serverId, const string& salt, uint32_t index, string& path,
              string& mime) {
  auto it = ifs.media.find(serverId);
  if (it == ifs.media.end() || !it->second.library) return MEDIA_NOT_FOUND;
  MediaLibrary& lib = *it->second.library;
  // An index has meaning only within the run that handed it out, so the salt is compared before
  // the index is used.
  if (salt != lib.salt) return MEDIA_BAD_SALT;
  const vector<MediaItem>& items = lib.index.items();
  // Directories have mimeIndex -1 and cannot be fetched; index 0, the root, therefore gives
  // MEDIA_NOT_FOUND.
  if (lib.busy || index >= items.size() || items[index].mimeIndex < 0) return MEDIA_NOT_FOUND;
  path = items[index].path;
  mime = mimeEntry(items[index].mimeIndex).mimeType;
  return MEDIA_FOUND;
}

namespace {

// The rest of the service calls the media code through these pointers.
void install(UpnpHooks& h) {
  h.buildMediaServers = &buildMediaServers;
  h.destroyMediaServers = &destroyMediaServers;
  h.reindexMedia = &reindexMedia;
  h.mediaItem = &mediaItem;
}

UpnpPart part(&install);

}  // namespace

}  // namespace upnp
