#pragma once
// Derived data another layer keeps beside a store (the text index): the store owns it and tells
// it nothing; the attachment notices changes itself through the store's record count and layout
// generation. A copy of a store gets a fresh, empty attachment with the same settings, so it
// rebuilds from its own records; a move carries the attachment with the records it describes.

#include <memory>
#include <mutex>
#include <utility>

namespace taverin {

class StoreAttachment {
 public:
  virtual ~StoreAttachment() = default;
  // An attachment with this one's settings and nothing derived yet.
  virtual std::shared_ptr<StoreAttachment> fresh() const = 0;
};

// Holds a store's attachment behind its own mutex, so readers under the store's shared lock can
// attach one lazily. Invariant: the pointer changes only under the slot's mutex.
class AttachmentSlot {
 public:
  AttachmentSlot() = default;
  AttachmentSlot(const AttachmentSlot& other) {
    const auto held = other.get();
    if (held) attachment_ = held->fresh();
  }
  AttachmentSlot& operator=(const AttachmentSlot&) = delete;
  // Takes over other's attachment, leaving it none.
  void take(AttachmentSlot& other) {
    std::scoped_lock both(mutex_, other.mutex_);
    attachment_ = std::move(other.attachment_);
  }

  std::shared_ptr<StoreAttachment> get() const {
    std::scoped_lock lock(mutex_);
    return attachment_;
  }
  void set(std::shared_ptr<StoreAttachment> attachment) {
    std::scoped_lock lock(mutex_);
    attachment_ = std::move(attachment);
  }
  // The attachment held, or make()'s result attached when there is none.
  template <typename Make>
  std::shared_ptr<StoreAttachment> get_or_attach(Make make) {
    std::scoped_lock lock(mutex_);
    if (!attachment_) attachment_ = make();
    return attachment_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StoreAttachment> attachment_;
};

}  // namespace taverin
