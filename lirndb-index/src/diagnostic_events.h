// Levelled diagnostic events of the vector index: a level, a target (the
// module, for example "lirndb_index::hnsw") and a message. The library
// installs no receiver, so by default an event costs one pointer test and
// its message is never formatted.
#pragma once

#include <string>
#include <string_view>

namespace lirndb_index {

enum class EventLevel { Error, Warn, Info, Debug, Trace };

using EventReceiver = void (*)(EventLevel level, std::string_view target, std::string_view message);

// Installs (or, with null, removes) the process-wide receiver.
void set_event_receiver(EventReceiver receiver);
EventReceiver event_receiver();

// Hands the event to the receiver, if any. make_message is called only then.
template <class MakeMessage>
void emit_event(EventLevel level, std::string_view target, MakeMessage&& make_message) {
  if (EventReceiver r = event_receiver()) {
    const std::string message = make_message();
    r(level, target, message);
  }
}

}  // namespace lirndb_index
