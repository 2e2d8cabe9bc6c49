// In-process publish/subscribe.
//
// A Broadcaster hands every published element to each subscription whose
// filter accepts it. Each subscription is a bounded Queue of its own; a full
// queue drops the element for that subscriber only and reports it to the
// overflow function, so a publisher never waits for a slow consumer.
// Subscriptions are plain Queues, so a consumer can wait on several of them
// (and on its Context) at once with WaitAny.
//
// Publishing works on a snapshot of the subscription list (an immutable
// vector swapped on subscribe and unsubscribe), so filters, queue offers and
// the overflow function run with no broadcaster lock held. A subscription
// removed while a publisher still holds the old snapshot has a closed queue,
// and offering to a closed queue is a silent no-op. Each queue is closed
// exactly once: Queue::Close is idempotent and both the context's end and
// Close of the broadcaster go through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/queue.h"

namespace vyn::broadcast {

template <typename T>
using Filter = std::function<bool(const T&)>;
template <typename T>
using Modifier = std::function<T(const T&)>;
template <typename T>
using OverflowFunc = std::function<void(const T&)>;
// The receiving end of a subscription. It is closed when the subscription
// ends; receivers then see end-of-stream once it is drained.
template <typename T>
using Subscription = std::shared_ptr<Queue<T>>;

template <typename T>
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Publish(const T& v) = 0;
};

template <typename T>
class Channel : public Publisher<T> {
 public:
  // Closes every subscription and forgets them all. Later publishes reach
  // nobody; later subscriptions work as usual.
  virtual void Close() = 0;
  // Offers v to every current subscription whose filter accepts it. Never
  // blocks and never fails.
  void Publish(const T& v) override = 0;
  // A subscription that accepts everything.
  virtual Subscription<T> Subscribe(const Context& ctx) = 0;
  // A subscription that receives every later element the filter accepts,
  // until ctx ends or the channel is closed. A null filter accepts nothing.
  virtual Subscription<T> SubscribeWithFilter(const Context& ctx, Filter<T> filter) = 0;
  // A publisher that publishes modifier(v) here for each v.
  virtual std::shared_ptr<Publisher<T>> WithModifier(Modifier<T> modifier) = 0;
  // Live subscriptions (for leak checks and diagnostics).
  virtual std::size_t Subscribers() const = 0;
};

template <typename T>
class Broadcaster : public Channel<T>, public std::enable_shared_from_this<Broadcaster<T>> {
  struct Private {};

 public:
  Broadcaster(Private, std::size_t buffer_size, OverflowFunc<T> on_overflow)
      : buffer_size_(buffer_size), on_overflow_(std::move(on_overflow)), readers_(std::make_shared<ReaderList>()) {}

  // Drop-on-full broadcaster: each subscription holds up to buffer_size
  // elements; on_overflow (optional) is called with every dropped element.
  static std::shared_ptr<Broadcaster> Create(std::size_t buffer_size, OverflowFunc<T> on_overflow) {
    return std::make_shared<Broadcaster>(Private{}, buffer_size, std::move(on_overflow));
  }

  ~Broadcaster() override { Close(); }

  void Close() override {
    std::shared_ptr<const ReaderList> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(readers_, std::make_shared<ReaderList>());
    }
    CloseAll(old);
  }

  void Publish(const T& v) override {
    std::shared_ptr<const ReaderList> snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot = readers_;
    }
    for (const auto& r : *snapshot) {
      if (!r->accept_all && (!r->filter || !r->filter(v))) continue;
      if (r->ch->TrySend(v)) continue;
      // A queue closed by a concurrent unsubscribe is not an overflow.
      if (on_overflow_ && !r->ch->Closed()) on_overflow_(v);
    }
  }

  Subscription<T> Subscribe(const Context& ctx) override { return Add(ctx, nullptr, true); }

  Subscription<T> SubscribeWithFilter(const Context& ctx, Filter<T> filter) override {
    return Add(ctx, std::move(filter), false);
  }

  std::shared_ptr<Publisher<T>> WithModifier(Modifier<T> modifier) override {
    return std::make_shared<Writer>(this->shared_from_this(), std::move(modifier));
  }

  std::size_t Subscribers() const override {
    std::lock_guard lock(mu_);
    return readers_->size();
  }

 private:
  Subscription<T> Add(const Context& ctx, Filter<T> filter, bool accept_all) {
    auto reader = std::make_shared<Reader>();
    reader->ch = MakeQueue<T>(buffer_size_);
    reader->filter = std::move(filter);
    reader->accept_all = accept_all;
    {
      std::lock_guard lock(mu_);
      reader->id = next_id_++;
      auto next = std::make_shared<ReaderList>(*readers_);
      next->push_back(reader);
      readers_ = std::move(next);
    }
    // Registered with no lock held: on an ended context the callback runs
    // right here and unsubscribes at once.
    std::weak_ptr<Broadcaster> weak = this->weak_from_this();
    auto reg = ctx.OnCancel([weak, id = reader->id, ch = std::weak_ptr<Queue<T>>(reader->ch)] {
      if (auto self = weak.lock()) {
        self->Unsubscribe(id);
      } else if (auto q = ch.lock()) {
        q->Close();
      }
    });
    {
      std::lock_guard lock(mu_);
      for (const auto& r : *readers_) {
        if (r->id == reader->id) {
          r->registration = std::move(reg);
          break;
        }
      }
    }
    // reg, when still set, belongs to a subscription that already ended;
    // releasing it here is a no-op.
    return reader->ch;
  }

  struct Reader {
    std::uint64_t id = 0;
    Subscription<T> ch;
    Filter<T> filter;
    bool accept_all = false;
    // Guarded by the broadcaster's mu_; released outside it.
    CancelRegistration registration;
  };
  using ReaderList = std::vector<std::shared_ptr<Reader>>;

  class Writer : public Publisher<T> {
   public:
    Writer(std::shared_ptr<Broadcaster> pub, Modifier<T> modifier)
        : pub_(std::move(pub)), modifier_(std::move(modifier)) {}
    void Publish(const T& v) override {
      if (modifier_) {
        pub_->Publish(modifier_(v));
      } else {
        pub_->Publish(v);
      }
    }

   private:
    std::shared_ptr<Broadcaster> pub_;
    Modifier<T> modifier_;
  };

  void Unsubscribe(std::uint64_t id) {
    std::shared_ptr<Reader> gone;
    CancelRegistration reg;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(readers_->begin(), readers_->end(), [id](const auto& r) { return r->id == id; });
      if (it == readers_->end()) return;
      gone = *it;
      reg = std::move(gone->registration);
      auto next = std::make_shared<ReaderList>();
      next->reserve(readers_->size() - 1);
      for (const auto& r : *readers_) {
        if (r->id != id) next->push_back(r);
      }
      readers_ = std::move(next);
    }
    gone->ch->Close();
    // reg is destroyed here, outside the lock, from within its own callback:
    // the context does not wait for a callback on its own thread.
  }

  // Closes the queues and releases the cancel registrations with no lock
  // held: releasing waits for a callback running in another thread, and
  // that callback takes mu_.
  static void CloseAll(const std::shared_ptr<const ReaderList>& readers) {
    for (const auto& r : *readers) {
      r->ch->Close();
      CancelRegistration reg = std::move(r->registration);
    }
  }

  const std::size_t buffer_size_;
  const OverflowFunc<T> on_overflow_;
  mutable std::mutex mu_;
  std::shared_ptr<const ReaderList> readers_;
  std::uint64_t next_id_ = 0;
};

// A broadcaster that drops on full queues of buffer_size elements, returned
// as the Channel it is used through.
template <typename T>
std::shared_ptr<Channel<T>> NewNonBlockingChannel(std::size_t buffer_size, OverflowFunc<T> on_overflow = nullptr) {
  return Broadcaster<T>::Create(buffer_size, std::move(on_overflow));
}

}  // namespace vyn::broadcast
