/*
 * Ties configuration, listeners and the gateway device together and turns the whole service on and
 * off. Everything meets in ctx_, which the constructor publishes and fills with pointers to the
 * program's own members. start() loads the tables, obtains the identity and builds the gateway
 * before it enables the service. A later settings or media change disables a running service,
 * alters ctx_ and enables it again if it is still active. Disk changes instead go through a timer
 * that only reindexes the media.
 */
#include "services/upnp/program.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/upnp/hooks.h"
#include "services/upnp/http_server.h"
#include "services/upnp/iface_runtime.h"

namespace upnp {

namespace {

const zl::string_id K_IDENTITY(1);

// A name that fills the buffer may arrive without a terminator, so the last byte is set by hand.
// On failure the name is empty.
string hostName() {
  char name[65];
  if (gethostname(name, sizeof name) != 0) return string();
  name[64] = '\0';
  return name;
}

}  // namespace

UpnpProgram::UpnpProgram(zl::Looper& loop)
    : loop_(loop), addresses_(vector<unsigned>{20, 1}), disks_(vector<unsigned>{79, 1}) {
  setContext(&ctx_);
  ctx_.bus = &interfaces_;
  ctx_.devices = &devices_;
  ctx_.addresses = &addresses_;
  ctx_.disks = &disks_;
  ctx_.serverString = makeServerString();
  ctx_.osinfo = new UpnpService("urn:schemas-microsoft-com:service:OSInfo:1");
  // OSInfo values are fixed at construction; a host name changed later is not picked up here.
  StateVariable major(VAR_UI4, true), minor(VAR_UI4, true), build(VAR_UI4, true), machine(VAR_STRING, true);
  setConstantValue(major, "2");
  setConstantValue(minor, "9");
  char num[16];
  snprintf(num, sizeof num, "%u", OSINFO_BUILD);
  setConstantValue(build, num);
  setConstantValue(machine, hostName());
  addStateVariable(*ctx_.osinfo, "OSMajorVersion", major);
  addStateVariable(*ctx_.osinfo, "OSMinorVersion", minor);
  addStateVariable(*ctx_.osinfo, "OSBuildNumber", build);
  addStateVariable(*ctx_.osinfo, "OSMachineName", machine);
  diskTimer_.setCallback([this] {
    printf("disk change event\n");
    if (hooks().reindexMedia)
      for (auto& it : ctx_.interfaces) hooks().reindexMedia(*it.second);
  });
}

UpnpProgram::~UpnpProgram() {
  // The timer callback uses this and ctx_, so it is stopped before anything else is taken down.
  diskTimer_.stop();
  devices_.cleanup();
  addresses_.cleanup();
  disks_.cleanup();
}

void UpnpProgram::start() {
  loop_.setupLeave(1000);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  srand(unsigned(tv.tv_sec + tv.tv_usec));

  // The callbacks are in place before the init calls below, so entries reported during loading
  // already reach ctx_.
  interfaces_.onAdd = [this](const UpnpInterfaceConfig& c) { addInterfaceConfig(ctx_, c); };
  interfaces_.onRemove = [this](const UpnpInterfaceConfig& c) { removeInterfaceConfig(ctx_, c); };
  interfaces_.onSettings = [this](const UpnpSettings& s) { changeSettings(s); };
  media_.onChange = [this](const MediaServerConfig* b, const MediaServerConfig* a) { changeMedia(b, a); };

  loop_.addHandler(0, &interfaces_);
  loop_.addHandler(1, &media_);
  loop_.addHandler(100, &devices_);
  loop_.addHandler(101, &addresses_);
  loop_.addHandler(102, &disks_);

  // The tables load while the service is still off; it is turned on once
  // everything is loaded and the gateway device has its identity.
  interfaces_.init();
  interfaces_.loadSettings();
  ctx_.settings = interfaces_.settings();
  media_.init();
  // The identity must be known before buildGateway(), which puts it into the device's UDN.
  askIdentity();
  buildGateway();

  // Filters and change callbacks are set before enableService() subscribes, so the first rows
  // already pass through them.
  devices_.setFilter([this](const zl::message& d) { return deviceFilter(ctx_, d); });
  devices_.setOnDeviceChange([this](const zl::message& d) { onDeviceChange(ctx_, d); });
  addresses_.setRowFilter([this](const zl::message& r) { return addressFilter(ctx_, r); });
  addresses_.setOnChange([this] { onAddressChange(ctx_); });
  disks_.setOnChange([this] { onDiskChange(); });

  // Until this is set, changeSettings() and changeMedia() record their changes but do not enable
  // the service.
  started_ = true;
  if (isActive()) enableService();
}

void UpnpProgram::stop() {
  if (ctx_.running) disableService();
}

// An error reply or a missing field gives an empty identity, and the UDN then ends at its last
// dash.
void UpnpProgram::askIdentity() {
  zl::message req;
  req.set(SYS_TO, vector<unsigned>{65});
  zl::message reply = interfaces_.exchangeCmd(req, CMD_GET, 60000);
  ctx_.identity = zl::isError(reply) ? string() : reply.get(K_IDENTITY, string());
}

void UpnpProgram::buildGateway() {
  UpnpRootDevice& gw = ctx_.gateway;
  gw.info.friendlyName = "Belvanti Router";
  gw.info.UDN = "UUID-BELVANTI-INTERNET-GATEWAY-DEVICE-" + ctx_.identity;
  addIcon(gw, "image/gif", 16, 16, 8, "/logo16.gif");
  addIcon(gw, "image/gif", 32, 32, 8, "/logo32.gif");
  addIcon(gw, "image/gif", 48, 48, 8, "/logo48.gif");
  ServiceRecord rec = makeServiceRecord("OSInfo:1", "microsoft-com", "OSInfo1", "osinfo", string());
  gw.services.push_back(rec);
  registerService(ctx_, rec, *ctx_.osinfo);
  // path + 1 drops the leading slash, so "/logo16.gif" is served from the name "logo16.gif". The
  // 120 pixel logo is served as well but is not in the icon list.
  for (const char* path : {"/logo16.gif", "/logo32.gif", "/logo48.gif", "/logo120.png"})
    addStaticFile(ctx_, path, path + 1);
  addStaticFile(ctx_, rec.SCPDURL, rec.SCPDURL.substr(1));
}

void UpnpProgram::enableService() {
  printf("enable\n");
  // Set before the subscriptions and resetInterfaces(), so code they call sees the service as
  // running.
  ctx_.running = true;
  loop_.setupLeave(0);
  devices_.subscribe();
  addresses_.subscribe();
  addresses_.refreshAsync();
  disks_.subscribe();
  disks_.refreshAsync();
  // Media servers are built before resetInterfaces() runs over the interfaces.
  if (hooks().buildMediaServers)
    for (auto& it : ctx_.interfaces) hooks().buildMediaServers(*it.second);
  resetInterfaces(ctx_);
}

void UpnpProgram::disableService() {
  printf("disable\n");
  ctx_.running = false;
  // Stopping may remove records (none here: only config changes do), so
  // walk a copy of the keys.
  vector<uint32_t> ids;
  for (auto& it : ctx_.interfaces) ids.push_back(it.first);
  for (uint32_t id : ids)
    if (InterfaceState* ifs = ctx_.find(id)) stopInterface(ctx_, *ifs);
  // The OSInfo service belongs to the context and not to one interface, so its subscriptions are
  // ended separately.
  if (hooks().endSubscriptions && ctx_.osinfo) hooks().endSubscriptions(*ctx_.osinfo);
  for (auto& it : ctx_.interfaces) {
    InterfaceState& ifs = *it.second;
    if (hooks().destroyMediaServers) hooks().destroyMediaServers(ifs);
    for (auto& m : ifs.media) m.second.status = string();
  }
  devices_.cleanup();
  addresses_.cleanup();
  disks_.cleanup();
  loop_.setupLeave(1000);
}

void UpnpProgram::changeSettings(const UpnpSettings& next) {
  // The service is stopped while ctx_ still holds the settings it was started with; only then are
  // they replaced and saved.
  if (ctx_.running) disableService();
  ctx_.settings = next;
  interfaces_.setSettings(next);
  interfaces_.saveSettings();
  if (started_ && isActive()) enableService();
}

// A null before means an added server and a null after a removed one; a change has both. Disabled
// configurations are not counted: switching one of three enabled servers off takes enabledMedia
// from 3 to 2, while editing an enabled one goes 3, 2, 3.
void UpnpProgram::changeMedia(const MediaServerConfig* before, const MediaServerConfig* after) {
  if (ctx_.running) disableService();
  if (before && !before->disabled) {
    ctx_.enabledMedia--;
    removeMediaConfig(ctx_, *before);
  }
  if (after && !after->disabled) {
    ctx_.enabledMedia++;
    attachMediaConfig(ctx_, *after);
  }
  // While the tables load, start() turns the service on once at the end.
  if (started_ && isActive()) enableService();
}

void UpnpProgram::onDiskChange() { diskTimer_.start(200); }

}  // namespace upnp
