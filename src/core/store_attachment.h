#pragma once
// Derived data other layers keep beside a store (the text index; the vectors' sketch, index and
// settings): the store owns it and tells it nothing; each attachment notices changes itself
// through the store's record count and layout generation, or the rows' epoch. A copy of a store
// gets a fresh, empty attachment of each kind with the same settings, so it rebuilds from its
// own records; a move carries the attachments with the records they describe.

#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace taverin {

class StoreAttachment {
 public:
  virtual ~StoreAttachment() = default;
  // An attachment with this one's settings and nothing derived yet.
  virtual std::shared_ptr<StoreAttachment> fresh() const = 0;
  // Called, with both slots' mutexes held, when the store takes the contents of a staged copy of
  // itself: staged is the copy's attachment of this one's kind. What the copy derived during the
  // change describes the records taken; by default nothing of it is kept, as this one catches
  // up with them by itself.
  virtual void take_staged(StoreAttachment& staged) { static_cast<void>(staged); }
};

// A store's attachments, at most one of each kind (the type it was attached as), behind the
// slot's own mutex, so readers under the store's shared lock can attach one lazily. Invariant:
// the attachments held change only under the slot's mutex.
class AttachmentSlot {
 public:
  AttachmentSlot() = default;
  AttachmentSlot(const AttachmentSlot& other) {
    for (const Held& held : other.held()) held_.push_back({held.kind, held.attachment->fresh()});
  }
  AttachmentSlot& operator=(const AttachmentSlot&) = delete;
  // Takes over other's attachments, leaving it none.
  void take(AttachmentSlot& other) {
    std::scoped_lock both(mutex_, other.mutex_);
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  // After the store took the contents of a staged copy of itself, whose slot staged is: each
  // attachment here is offered staged's of its kind (StoreAttachment::take_staged); a kind only
  // staged holds was attached during the change, to the records now taken, and moves here whole.
  void take_staged(AttachmentSlot& staged) {
    std::scoped_lock both(mutex_, staged.mutex_);
    for (Held& copy : staged.held_) {
      if (Held* own = find(copy.kind)) {
        own->attachment->take_staged(*copy.attachment);
      } else {
        held_.push_back(std::move(copy));
      }
    }
    staged.held_.clear();
  }

  // Holds attachment as the one of its kind, in place of any before.
  template <typename Attachment>
  void set(std::shared_ptr<Attachment> attachment) {
    std::scoped_lock lock(mutex_);
    if (Held* held = find(typeid(Attachment))) {
      held->attachment = std::move(attachment);
    } else {
      held_.push_back({typeid(Attachment), std::move(attachment)});
    }
  }
  // The attachment of make()'s kind (a std::shared_ptr<Attachment>), or make()'s result attached
  // when there is none.
  template <typename Make>
  auto get_or_attach(Make make) -> decltype(make()) {
    using Attachment = typename decltype(make())::element_type;
    std::scoped_lock lock(mutex_);
    if (const Held* held = find(typeid(Attachment))) {
      return std::static_pointer_cast<Attachment>(held->attachment);
    }
    auto made = make();
    held_.push_back({typeid(Attachment), made});
    return made;
  }

 private:
  struct Held {
    std::type_index kind;
    std::shared_ptr<StoreAttachment> attachment;
  };
  std::vector<Held> held() const {
    std::scoped_lock lock(mutex_);
    return held_;
  }
  Held* find(std::type_index kind) {
    for (Held& held : held_) {
      if (held.kind == kind) return &held;
    }
    return nullptr;
  }
  const Held* find(std::type_index kind) const {
    return const_cast<AttachmentSlot*>(this)->find(kind);
  }

  mutable std::mutex mutex_;
  std::vector<Held> held_;
};

}  // namespace taverin
