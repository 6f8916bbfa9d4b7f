// The media servers: each configured server publishes one directory tree
// to the hosts of one internal interface as a root device of type
// MediaServer with a ContentDirectory and a ConnectionManager service.
//
// A library indexes its folder in steps (MediaIndex) driven by a zero-delay
// timer, watches every indexed directory and "/ram/disks" with inotify, and
// on any change indexes the whole tree again: the salt of its item URLs
// changes (earlier URLs stop working) and SystemUpdateID goes up by one.
//
// The hooks buildMediaServers, destroyMediaServers, reindexMedia and
// mediaItem are installed for the service switch and the HTTP server.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "services/upnp/context.h"
#include "services/upnp/media_index.h"

namespace upnp {

struct MediaLibrary {
  MediaLibrary() = default;
  MediaLibrary(const MediaLibrary&) = delete;
  MediaLibrary& operator=(const MediaLibrary&) = delete;

  UpnpService* contentDirectory = nullptr;
  MediaIndex index;
  bool busy = false;  // indexing in progress
  vector<int> watches;
  int inotifyFd = -1;
  uint32_t updateId = 1;
  zl::Timer indexTimer;
  string salt;
  string basePath;  // the configured user path
  uint32_t serverId = 0;
  InterfaceState* state = nullptr;
};

void buildMediaServers(InterfaceState& ifs);
void destroyMediaServers(InterfaceState& ifs);
void reindexMedia(InterfaceState& ifs);
int mediaItem(InterfaceState& ifs, uint32_t serverId, const string& salt, uint32_t index, string& path,
              string& mime);

// The steps of a library's life (exposed for tests).
void startIndexing(MediaLibrary& lib);
void indexStep(MediaLibrary& lib);
void reindex(MediaLibrary& lib);
void onInotify(MediaLibrary& lib, int fd);
void resetLibrary(MediaLibrary& lib);

// The ContentDirectory service of a library (variables and actions).
UpnpService* makeContentDirectory(MediaLibrary& lib);
// The ConnectionManager service of a media server: its standard variables
// and GetProtocolInfo, GetCurrentConnectionIDs and GetCurrentConnectionInfo
// (connection 0 only; any other id answers 706).
UpnpService* makeConnectionManager();
// "http-get:*:<MIME type>:*" for each MIME type served, comma-separated.
string sourceProtocolInfo();

}  // namespace upnp
