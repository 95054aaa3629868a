#pragma once
// The observer a durable store installs in a TemporalCore: told of every change before the store
// applies it, so the change can be written down first. A hook that throws vetoes the change; a
// store opened read-only installs ReadOnlyMode, which vetoes every change but its own replay.

#include <memory>
#include <span>
#include <string_view>

#include "core/event_view.h"
#include "core/stored_event.h"
#include "core/temporal_event.h"
#include "core/time_point.h"
#include "vectors/vector_rows.h"

namespace taverin {

class ReadHandle;

// Each call describes one change about to be applied to a store, in terms a replay can repeat
// through the same public operations. Called inside the change's exclusive section, with a handle
// on the store in its state before the change.
class ChangeHook {
 public:
  virtual ~ChangeHook() = default;
  // The views' text lives for the call only; vectors holds row i for event i, or is empty.
  virtual void events_added(const ReadHandle& store, std::span<const EventView> events,
                            const VectorBatch& vectors) = 0;
  virtual void vectors_attached(const ReadHandle& store, std::span<const record_index> records,
                                const VectorBatch& rows) = 0;
  virtual void branch_promoted(const ReadHandle& store, std::string_view branch,
                               time_point first_time) = 0;
  virtual void branch_refuted(const ReadHandle& store, std::string_view branch) = 0;
  virtual void branch_pruned(const ReadHandle& store, std::string_view branch) = 0;
  virtual void clock_moved(const ReadHandle& store, time_point high_water_mark) = 0;
  // Every version of ids (numbers of the store before the change, ascending) is about to go.
  virtual void ids_erased(const ReadHandle& store, std::span<const id_number> ids) = 0;
  // An erasure told of by ids_erased has been applied; store is the store after it, in the same
  // exclusive section. Where a durable store purges its files of what went.
  virtual void erasure_applied(const ReadHandle& store) = 0;
};

// The hook of a store opened for reading only: every change is refused through refuse_change(),
// which lets the store's own replay through; the clock may move (a reading changes nothing on
// disk). A read-only store is this mode, not an interface of its own.
class ReadOnlyMode : public ChangeHook {
 public:
  void events_added(const ReadHandle&, std::span<const EventView>, const VectorBatch&) final {
    refuse_change();
  }
  void vectors_attached(const ReadHandle&, std::span<const record_index>,
                        const VectorBatch&) final {
    refuse_change();
  }
  void branch_promoted(const ReadHandle&, std::string_view, time_point) final { refuse_change(); }
  void branch_refuted(const ReadHandle&, std::string_view) final { refuse_change(); }
  void branch_pruned(const ReadHandle&, std::string_view) final { refuse_change(); }
  void clock_moved(const ReadHandle&, time_point) final {}
  void ids_erased(const ReadHandle&, std::span<const id_number>) final { refuse_change(); }
  void erasure_applied(const ReadHandle&) final {}

 protected:
  // Throws why the store takes no change, unless the calling thread is replaying its records.
  virtual void refuse_change() const = 0;
};

// Views of owning events, for telling a hook of them; they borrow the events' text.
EventViewList views_of(std::span<const TemporalEvent> events);

// Owns a core's hook. A copy of a core is a new, independent store, so copying never carries the
// hook, and assigning another core's content keeps the target's own hook; moving carries it.
class ChangeHookSlot {
 public:
  ChangeHookSlot() = default;
  ChangeHookSlot(const ChangeHookSlot&) noexcept {}
  ChangeHookSlot(ChangeHookSlot&&) noexcept = default;
  ChangeHookSlot& operator=(const ChangeHookSlot&) noexcept { return *this; }
  ChangeHookSlot& operator=(ChangeHookSlot&&) noexcept { return *this; }

  ChangeHook* get() const { return hook_.get(); }
  void reset(std::unique_ptr<ChangeHook> hook) { hook_ = std::move(hook); }
  // Takes over other's hook, leaving it none: what moving a store does.
  void take(ChangeHookSlot& other) { hook_ = std::move(other.hook_); }

 private:
  std::unique_ptr<ChangeHook> hook_;
};

}  // namespace taverin
