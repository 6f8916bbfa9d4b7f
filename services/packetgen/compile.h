// Stream compilation: the stream table, the raw templates and the start
// command's selection and overrides (keys 10 to 21) become the engine
// records of the run. Every record the engine would refuse is refused here
// with a compile error naming the stream, so nothing unsafe reaches it.
#pragma once

#include "platform/qmsg/message.h"
#include "services/packetgen/engine_records.h"

namespace pgen {

class RawPacketTemplate;

// Fills the service's compiled list; an empty message or the error reply.
zl::message compileStreams(const zl::message& req);
// Copies a raw template into an engine record (valid becomes 1).
void fillFromTemplate(morvane_stream_parameters& rec, const RawPacketTemplate& t);

}  // namespace pgen
