// The device model: devices with their embedded devices and service
// records, the services with their state variables and actions, the
// description document, the service URLs and the SSDP notification types
// and unique service names of a device tree.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "services/upnp/xml.h"

namespace upnp {

class UpnpContext;
struct ControlInvocation;  // a SOAP action call (the control code's)
struct GenaState;          // a service's subscriptions and deliveries (the eventing code's)

constexpr unsigned HTTP_PORT = 2828;

struct DeviceIcon {
  string mimetype;
  uint32_t width = 0, height = 0, depth = 0;
  string url;
};

// The maker's web site, written as manufacturerURL.
extern const char* const MAKER_URL;

struct DeviceInfo {
  string deviceType;  // without the "urn:" prefix
  string friendlyName;
  string manufacturer = "Belvanti";
  string manufacturerURL = MAKER_URL;
  string modelDescription;
  string modelName = "Ombrelix";
  string modelNumber;
  string modelURL;
  string serialNumber;
  string UDN;  // without the "uuid:" prefix
  string UPC;
  vector<DeviceIcon> icons;
  string presentationURL;
};

struct ServiceRecord {
  string serviceType, serviceId, SCPDURL, controlURL, eventSubURL;
};

// NT -> USN pairs ordered byte-wise by NT; equal NTs keep insertion order.
class UsnMap {
 public:
  struct Entry {
    string nt, usn;
  };
  void add(const string& nt, const string& usn);
  const vector<Entry>& entries() const { return entries_; }
  unsigned size() const { return unsigned(entries_.size()); }
  void clear() { entries_.clear(); }

 private:
  vector<Entry> entries_;
};

class UpnpDevice {
 public:
  UpnpDevice() = default;
  UpnpDevice(const UpnpDevice&) = default;
  UpnpDevice& operator=(const UpnpDevice&) = default;
  virtual ~UpnpDevice();

  // The "device" element: every field escaped, serviceList always present,
  // deviceList only with embedded devices.
  virtual XmlElement buildElement() const;
  // (uuid:U, uuid:U), (urn:type, uuid:U::urn:type), one entry per service
  // record, then the embedded devices.
  virtual void collectUsns(UsnMap& map) const;

  DeviceInfo info;
  vector<UpnpDevice> devices;  // embedded, held by value
  vector<ServiceRecord> services;
};

class UpnpRootDevice : public UpnpDevice {
 public:
  // The "root" element: xmlns, specVersion 1.0, the device element.
  XmlElement buildElement() const override;
  // ("upnp:rootdevice", uuid:U::upnp:rootdevice) first, then the device's.
  void collectUsns(UsnMap& map) const override;

  string descriptionPath;  // e.g. "/gateway_description.xml"
};

void addIcon(UpnpDevice& dev, const string& mimetype, uint32_t width, uint32_t height, uint32_t depth,
             const string& url);
void collectRootUsns(const UpnpRootDevice& root, UsnMap& map);

// The description document served for `root` on the interface with IPv4
// address `address` (host order): presentationURL and URLBase point there.
string buildDescription(UpnpRootDevice& root, uint32_t address);

// serviceType "urn:schemas-<domain>:service:<type>", serviceId
// "urn:<domain>:serviceId:<idName>", SCPDURL "/<file>.xml", control URL
// "/upnp/control/<P>/<file>" and event URL "/upnp/event/<P>/<file>", P
// being the prefix or, when it is empty, fresh random letters for each.
ServiceRecord makeServiceRecord(const string& type, const string& domain, const string& idName,
                                const string& fileName, const string& urlPrefix);
// Ten random lower-case letters from the platform's random source.
string randomLetters();

// --- services ---------------------------------------------------------------

enum VarType : uint32_t { VAR_UI4 = 0, VAR_UI2 = 1, VAR_STRING = 2, VAR_BOOLEAN = 3, VAR_I4 = 4 };

struct StateVariable {
  StateVariable() = default;
  StateVariable(uint32_t t, bool events) : sendEvents(events), type(t) {}
  // A string variable with the allowed values (empty = any text).
  StateVariable(bool events, const vector<string>& allowed)
      : sendEvents(events), type(VAR_STRING), allowedValues(allowed) {}

  bool sendEvents = false;
  uint32_t type = VAR_STRING;
  bool hasRange = false;
  uint32_t minimum = 0, maximum = 0;
  vector<string> allowedValues;
  function<string()> value;  // empty: the variable has no value
};

// The value becomes a copy of `text`.
void setConstantValue(StateVariable& var, const string& text);

// Returns 0 for success or a UPnP error code.
typedef function<unsigned(ControlInvocation&)> ActionHandler;

struct UpnpAction {
  vector<string> inVariables, inNames;
  vector<string> outVariables, outNames;
  ActionHandler handler;
};

// An action handler for declared but unsupported actions: always 501.
ActionHandler notImplementedAction();

class UpnpService {
 public:
  explicit UpnpService(const string& type);
  // Ends the subscriptions and deliveries (through the eventing hook), then
  // frees the variables and actions.
  ~UpnpService();
  UpnpService(const UpnpService&) = delete;
  UpnpService& operator=(const UpnpService&) = delete;

  string type;  // the full service type URN
  map<string, StateVariable> variables;
  map<string, UpnpAction> actions;
  GenaState* gena = nullptr;  // owned by the eventing code
};

void addStateVariable(UpnpService& svc, const string& name, const StateVariable& var);
void addAction(UpnpService& svc, const string& name, const vector<string>& inVariables,
               const vector<string>& inNames, const vector<string>& outVariables, const vector<string>& outNames,
               ActionHandler handler);

// The context's control-URL map takes record.controlURL -> svc and its
// event-URL map record.eventSubURL -> svc (replacing existing entries).
void registerService(UpnpContext& ctx, const ServiceRecord& record, UpnpService& svc);
// Removes the first entry pointing at svc from each map.
void unregisterService(UpnpContext& ctx, UpnpService& svc);
// Maps a URL path to a file of the static-file directory.
void addStaticFile(UpnpContext& ctx, const string& urlPath, const string& fileName);

}  // namespace upnp
