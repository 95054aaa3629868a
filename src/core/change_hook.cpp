#include "core/change_hook.h"

namespace taverin {

EventViewList views_of(std::span<const TemporalEvent> events) {
  EventViewList views;
  for (const TemporalEvent& event : events) {
    views.begin({event.id,
                 event.valid_from,
                 event.valid_to,
                 event.recorded_at,
                 event.type,
                 {},
                 {},
                 event.branch_id,
                 event.confidence});
    for (const auto& [key, value] : event.data) views.add_data(key, value);
    for (const std::string& link : event.causal_links) views.add_link(link);
  }
  return views;
}

}  // namespace taverin
