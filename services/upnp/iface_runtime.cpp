#include "services/upnp/iface_runtime.h"

namespace upnp {

void addInterfaceConfig(UpnpContext&, const UpnpInterfaceConfig&) {}
void removeInterfaceConfig(UpnpContext&, const UpnpInterfaceConfig&) {}
void attachMediaConfig(UpnpContext&, const MediaServerConfig&) {}
void removeMediaConfig(UpnpContext&, const MediaServerConfig&) {}
bool deviceFilter(UpnpContext&, const zl::message&) { return false; }
void onDeviceChange(UpnpContext&, const zl::message&) {}
bool addressFilter(UpnpContext&, const zl::message&) { return false; }
void onAddressChange(UpnpContext&) {}
void resetInterfaces(UpnpContext&) {}
void updateInterface(UpnpContext&, InterfaceState&) {}
void stopInternal(UpnpContext&, InterfaceState&) {}
void stopInterface(UpnpContext&, InterfaceState&) {}

}  // namespace upnp
