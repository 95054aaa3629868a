#include "core/event_view.h"

namespace taverin {

TemporalEvent to_event(const EventView& view) {
  TemporalEvent event;
  event.id = view.id;
  event.valid_from = view.valid_from;
  event.valid_to = view.valid_to;
  event.recorded_at = view.recorded_at;
  event.type = view.type;
  // Inserting keeps the first value of a repeated key.
  event.data.insert(view.data.begin(), view.data.end());
  event.causal_links.assign(view.causal_links.begin(), view.causal_links.end());
  event.branch_id = view.branch_id;
  event.confidence = view.confidence;
  return event;
}

}  // namespace taverin
