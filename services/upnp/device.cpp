/*
 * Holds a UPnP device tree and turns it into what gets published. A root device recursively yields
 * its description through buildElement and its sorted notification types through collectUsns.
 * Services are separate objects: makeServiceRecord forms the URLs, the record goes into a device's
 * services for the description, and registerService enters the same URLs into the context so that
 * they lead to the service. The context keeps plain pointers, so a service must be unregistered
 * before it is destroyed.
 */
#include "services/upnp/device.h"

#include <stdio.h>

#include "platform/qcrypt/rng.h"
#include "services/upnp/context.h"
#include "services/upnp/hooks.h"

namespace upnp {

const char* const MAKER_URL = "http://www.belvanti.example/";

namespace {

void addOptional(XmlElement& e, const char* name, const string& value) {
  if (!value.empty()) addChild(e, name, escapeXml(value));
}

string decimal(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u", v);
  return buf;
}

}  // namespace

void UsnMap::add(const string& nt, const string& usn) {
  // Walks back from the end past larger NTs. The strict comparison stops at an equal one, so equal
  // NTs keep their order: with a, b, b stored, another b goes to index 3 and another a to index 1.
  unsigned at = unsigned(entries_.size());
  while (at > 0 && nt < entries_[at - 1].nt) --at;
  entries_.insert(entries_.begin() + at, Entry{nt, usn});
}

UpnpDevice::~UpnpDevice() {}

XmlElement UpnpDevice::buildElement() const {
  XmlElement e("device");
  addChild(e, "deviceType", escapeXml("urn:" + info.deviceType));
  addChild(e, "friendlyName", escapeXml(info.friendlyName));
  addChild(e, "manufacturer", escapeXml(info.manufacturer));
  addOptional(e, "manufacturerURL", info.manufacturerURL);
  addOptional(e, "modelDescription", info.modelDescription);
  addChild(e, "modelName", escapeXml(info.modelName));
  addOptional(e, "modelNumber", info.modelNumber);
  addOptional(e, "modelURL", info.modelURL);
  addOptional(e, "serialNumber", info.serialNumber);
  addChild(e, "UDN", escapeXml("uuid:" + info.UDN));
  addOptional(e, "UPC", info.UPC);
  if (!info.icons.empty()) {
    XmlElement& list = addChild(e, "iconList");
    for (const DeviceIcon& icon : info.icons) {
      XmlElement& i = addChild(list, "icon");
      addChild(i, "mimetype", escapeXml(icon.mimetype));
      addChild(i, "width", decimal(icon.width));
      addChild(i, "height", decimal(icon.height));
      addChild(i, "depth", decimal(icon.depth));
      addChild(i, "url", escapeXml(icon.url));
    }
  }
  XmlElement& list = addChild(e, "serviceList");
  for (const ServiceRecord& r : services) {
    XmlElement& s = addChild(list, "service");
    addChild(s, "serviceType", escapeXml(r.serviceType));
    addChild(s, "serviceId", escapeXml(r.serviceId));
    addChild(s, "SCPDURL", escapeXml(r.SCPDURL));
    addChild(s, "controlURL", escapeXml(r.controlURL));
    addChild(s, "eventSubURL", escapeXml(r.eventSubURL));
  }
  if (!devices.empty()) {
    XmlElement& dl = addChild(e, "deviceList");
    // Embedded devices are held by value as UpnpDevice, so this recursion runs the plain device
    // version and cannot nest a second root element.
    for (const UpnpDevice& d : devices) appendElement(dl, d.buildElement());
  }
  addOptional(e, "presentationURL", info.presentationURL);
  return e;
}

// A device with two services and no embedded devices adds four entries, or five as the root
// device. Services of the same type share an NT but remain separate entries.
void UpnpDevice::collectUsns(UsnMap& map) const {
  string u = "uuid:" + info.UDN;
  map.add(u, u);
  string type = "urn:" + info.deviceType;
  map.add(type, u + "::" + type);
  for (const ServiceRecord& r : services) map.add(r.serviceType, u + "::" + r.serviceType);
  for (const UpnpDevice& d : devices) d.collectUsns(map);
}

XmlElement UpnpRootDevice::buildElement() const {
  XmlElement root("root");
  addAttribute(root, "xmlns", "urn:schemas-upnp-org:device-1-0");
  XmlElement& spec = addChild(root, "specVersion");
  addChild(spec, "major", "1");
  addChild(spec, "minor", "0");
  // The qualified call picks the base version; an unqualified one would come back to this override
  // without end.
  appendElement(root, UpnpDevice::buildElement());
  return root;
}

void UpnpRootDevice::collectUsns(UsnMap& map) const {
  // UsnMap places this by byte order, not by call order: upnp: sorts before urn: and uuid:.
  map.add("upnp:rootdevice", "uuid:" + info.UDN + "::upnp:rootdevice");
  UpnpDevice::collectUsns(map);
}

void collectRootUsns(const UpnpRootDevice& root, UsnMap& map) { root.collectUsns(map); }

void addIcon(UpnpDevice& dev, const string& mimetype, uint32_t width, uint32_t height, uint32_t depth,
             const string& url) {
  DeviceIcon icon;
  icon.mimetype = mimetype;
  icon.width = width;
  icon.height = height;
  icon.depth = depth;
  icon.url = url;
  dev.info.icons.push_back(icon);
}

string buildDescription(UpnpRootDevice& root, uint32_t address) {
  string host = dotted(address);
  // Must precede buildElement, which copies it into the device element. It changes root itself, so
  // after calls for several interfaces root keeps the address of the last one.
  root.info.presentationURL = "http://" + host + "/";
  XmlElement e = root.buildElement();
  char base[64];
  snprintf(base, sizeof base, "http://%s:%u", host.c_str(), HTTP_PORT);
  addChild(e, "URLBase", base);
  return "<?xml version=\"1.0\"?>\r\n" + serializeXml(e);
}

string randomLetters() {
  unsigned char bytes[10];
  if (!qcrypt::getDefaultRng().fill(bytes, sizeof bytes)) {
    // The DRBG failed: fall back to the clock-seeded C generator rather
    // than hand out a fixed text.
    for (unsigned char& b : bytes) b = (unsigned char)(rand());
  }
  string out;
  // 256 is not a multiple of 26: draw again on the top values so every
  // letter is equally likely.
  for (unsigned i = 0; i < sizeof bytes; ++i) {
    unsigned char b = bytes[i];
    while (b >= 234) {
      if (!qcrypt::getDefaultRng().fill(&b, 1)) b = (unsigned char)(rand() % 234);
    }
    // 234 is 9 times 26, so each letter stands for nine byte values: 233 gives 25 and thus z.
    // Taking 234 to 255 as well would favour a to v.
    out += char('a' + b % 26);
  }
  return out;
}

ServiceRecord makeServiceRecord(const string& type, const string& domain, const string& idName,
                                const string& fileName, const string& urlPrefix) {
  ServiceRecord r;
  r.serviceType = "urn:schemas-" + domain + ":service:" + type;
  r.serviceId = "urn:" + domain + ":serviceId:" + idName;
  r.SCPDURL = "/" + fileName + ".xml";
  // Separate draws give the control and event URLs unrelated letters. Each call with an empty
  // prefix makes new URLs, so the description and registerService must use the same record.
  string p1 = urlPrefix.empty() ? randomLetters() : urlPrefix;
  string p2 = urlPrefix.empty() ? randomLetters() : urlPrefix;
  r.controlURL = "/upnp/control/" + p1 + "/" + fileName;
  r.eventSubURL = "/upnp/event/" + p2 + "/" + fileName;
  return r;
}

void setConstantValue(StateVariable& var, const string& text) {
  string copy = text;
  var.value = [copy]() { return copy; };
}

ActionHandler notImplementedAction() {
  return [](ControlInvocation&) -> unsigned { return 501; };
}

UpnpService::UpnpService(const string& t) : type(t) {}

UpnpService::~UpnpService() {
  // The hook can be empty. Members still exist while the destructor body runs, so the hook can
  // read the variables and gena.
  if (hooks().endSubscriptions) hooks().endSubscriptions(*this);
}

void addStateVariable(UpnpService& svc, const string& name, const StateVariable& var) {
  svc.variables[name] = var;
}

void addAction(UpnpService& svc, const string& name, const vector<string>& inVariables,
               const vector<string>& inNames, const vector<string>& outVariables, const vector<string>& outNames,
               ActionHandler handler) {
  UpnpAction& a = svc.actions[name];
  a.inVariables = inVariables;
  a.inNames = inNames;
  a.outVariables = outVariables;
  a.outNames = outNames;
  a.handler = handler;
}

void registerService(UpnpContext& ctx, const ServiceRecord& record, UpnpService& svc) {
  ctx.controlUrls[record.controlURL] = &svc;
  ctx.eventUrls[record.eventSubURL] = &svc;
}

namespace {
// Removes one entry per call, so a service registered under two records needs two calls to
// unregisterService.
void dropFirst(map<string, UpnpService*>& m, UpnpService* svc) {
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->second == svc) {
      m.erase(it);
      return;
    }
}
}  // namespace

void unregisterService(UpnpContext& ctx, UpnpService& svc) {
  dropFirst(ctx.controlUrls, &svc);
  dropFirst(ctx.eventUrls, &svc);
}

void addStaticFile(UpnpContext& ctx, const string& urlPath, const string& fileName) {
  ctx.staticFiles[urlPath] = fileName;
}

}  // namespace upnp
