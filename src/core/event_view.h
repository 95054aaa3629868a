#pragma once
// One event version as borrowed text, for adding many events without building a TemporalEvent
// (and its strings) for each. Every view points into memory the caller keeps alive for the call.

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/temporal_event.h"
#include "core/time_point.h"

namespace taverin {

struct EventView {
  std::string_view id;
  time_point valid_from{};
  time_point valid_to{};
  time_point recorded_at{};
  std::string_view type;
  // In any order; a repeated key keeps the first value, as inserting into the event's map would.
  std::span<const std::pair<std::string_view, std::string_view>> data;
  std::span<const std::string_view> causal_links;
  std::string_view branch_id;
  double confidence = 1.0;
  bool retracted = false;  // A retraction: type, data and links empty.
};

// The event the view describes, owning copies of its text.
TemporalEvent to_event(const EventView& view);

// Event views built one after another, their data pairs and links held in two shared arrays.
// The text stays the caller's; the views' spans are set by views(), once the list is complete.
class EventViewList {
 public:
  // Starts the next event with view's scalars; its data and links follow.
  void begin(const EventView& scalars);
  void add_data(std::string_view key, std::string_view value) { data_.emplace_back(key, value); }
  void add_link(std::string_view link) { links_.push_back(link); }
  // The next event as a view of event, whose text must outlive the list.
  void add(const TemporalEvent& event);
  // The event begun last, for scalars known only after its data and links.
  EventView& last() { return views_.back(); }
  // The events so far, valid until the next change.
  std::span<const EventView> views();
  std::size_t size() const { return views_.size(); }
  void clear();

 private:
  struct Starts {
    std::size_t data;
    std::size_t links;
  };
  std::vector<EventView> views_;
  std::vector<Starts> starts_;  // Where each event's data and links begin.
  std::vector<std::pair<std::string_view, std::string_view>> data_;
  std::vector<std::string_view> links_;
};

}  // namespace taverin
