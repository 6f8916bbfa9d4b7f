// The process's log connection behind zl::lstream (see lstream.h): one
// connection to the log socket, the streams' subscriptions, and the queue of
// records not yet written.
#pragma once

#include <stdint.h>

namespace zl {
namespace logq {

// A subscription id for a stream with these topics (0-terminated); 0 when
// every id is taken.
uint16_t addStream(const unsigned* topics);
// The stream ended; the last one sends the queue, waiting at most a second.
void endStream(uint16_t id);
// The service said that nothing takes the stream's lines.
bool muted(uint16_t id);
// Connected, or a line could still be queued.
bool canKeep();
// Queues one line of the stream and sends what the socket takes.
void line(uint16_t id, const char* text, unsigned len);
int sendQueued();
void reconnectNow();

}  // namespace logq
}  // namespace zl
