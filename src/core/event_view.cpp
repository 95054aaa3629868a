/*
 * Converts between owning events and borrowed views. An EventViewList appends the data and links
 * of successive events to two shared arrays and notes where each event starts; views() later turns
 * those starts into spans.
 */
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
  event.retracted = view.retracted;
  return event;
}

void EventViewList::begin(const EventView& scalars) {
  views_.push_back(scalars);
  starts_.push_back({data_.size(), links_.size()});
}

void EventViewList::add(const TemporalEvent& event) {
  // Data and links stay empty here; views() sets them.
  begin({event.id, event.valid_from, event.valid_to, event.recorded_at, event.type, {}, {},
         event.branch_id, event.confidence, event.retracted});
  for (const auto& [key, value] : event.data) add_data(key, value);
  for (const std::string& link : event.causal_links) add_link(link);
}

std::span<const EventView> EventViewList::views() {
  // Spans are set only now because appending may reallocate the shared arrays. An event ends where
  // the next begins: with starts 0 and 2 and three pairs in all, the events get pairs 0 to 1 and
  // pair 2.
  for (std::size_t index = 0; index < views_.size(); ++index) {
    const bool last = index + 1 == views_.size();
    const Starts begin = starts_[index];
    const Starts end = last ? Starts{data_.size(), links_.size()} : starts_[index + 1];
    views_[index].data = std::span(data_).subspan(begin.data, end.data - begin.data);
    views_[index].causal_links = std::span(links_).subspan(begin.links, end.links - begin.links);
  }
  return views_;
}

void EventViewList::clear() {
  views_.clear();
  starts_.clear();
  data_.clear();
  links_.clear();
}

}  // namespace taverin
