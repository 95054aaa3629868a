/*
 * Gathers owning events, in order, into a list of borrowed views.
 */
#include "core/change_hook.h"

namespace taverin {

EventViewList views_of(std::span<const TemporalEvent> events) {
  EventViewList views;
  for (const TemporalEvent& event : events) views.add(event);
  return views;
}

}  // namespace taverin
