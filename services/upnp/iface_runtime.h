// The interface runtime: one InterfaceState per interface id that carries
// an enabled interface config or media server; the mirrors of the network
// service's devices and addresses feed it; an internal interface with
// device facts and an address runs SSDP and the HTTP listener.
#pragma once

#include "platform/qmsg/message.h"
#include "services/upnp/context.h"

namespace upnp {

constexpr unsigned ADVERT_TICKS = 357000;  // 3570 s

void addInterfaceConfig(UpnpContext& ctx, const UpnpInterfaceConfig& cfg);
void removeInterfaceConfig(UpnpContext& ctx, const UpnpInterfaceConfig& cfg);
// Finds or creates the record of the server's interface and enters it.
void attachMediaConfig(UpnpContext& ctx, const MediaServerConfig& cfg);
void removeMediaConfig(UpnpContext& ctx, const MediaServerConfig& cfg);

// Device mirror filter and change callback (a device message of [20,0]).
bool deviceFilter(UpnpContext& ctx, const zl::message& dev);
void onDeviceChange(UpnpContext& ctx, const zl::message& dev);
// Address mirror filter and change callback.
bool addressFilter(UpnpContext& ctx, const zl::message& row);
void onAddressChange(UpnpContext& ctx);

// At enable: device facts cleared, addresses back to the forced ones,
// devices asked again (external interfaces first).
void resetInterfaces(UpnpContext& ctx);

void updateInterface(UpnpContext& ctx, InterfaceState& ifs);
void stopInternal(UpnpContext& ctx, InterfaceState& ifs);
// stopGateway through the hook, else stopInternal.
void stopInterface(UpnpContext& ctx, InterfaceState& ifs);

}  // namespace upnp
