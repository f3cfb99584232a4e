// A first-in first-out queue of trivially copyable values over one ring
// buffer that never throws: room is reserved first (reserve reports an
// allocation failure as false, leaving the queue as it was), and push,
// pop_front and clear never allocate. A queue that stays within its capacity
// allocates nothing after its first reserve.
#ifndef WJ2RV_LEVEL2_RECEIVE_NOTHROW_RING_H
#define WJ2RV_LEVEL2_RECEIVE_NOTHROW_RING_H

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace wj::receive {

template <class T>
class NothrowRing {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);

 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Makes room for `count` values in all; false when that memory is not to
  // be had.
  bool reserve(std::size_t count) noexcept {
    if (count <= capacity_) return true;
    std::size_t grown = capacity_ == 0 ? 16 : capacity_;
    while (grown < count) grown *= 2;
    std::unique_ptr<T[]> slots(new (std::nothrow) T[grown]);
    if (slots == nullptr) return false;
    for (std::size_t i = 0; i < size_; ++i) slots[i] = at(i);
    slots_ = std::move(slots);
    capacity_ = grown;
    head_ = 0;
    return true;
  }

  // Room for one more value, reserved beforehand.
  void push_back(const T& value) noexcept { slots_[(head_ + size_++) % capacity_] = value; }

  T& front() noexcept { return slots_[head_]; }
  void pop_front() noexcept {
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
  void pop_back() noexcept { --size_; }

  T& at(std::size_t i) noexcept { return slots_[(head_ + i) % capacity_]; }
  const T& at(std::size_t i) const noexcept { return slots_[(head_ + i) % capacity_]; }

  void clear() noexcept {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace wj::receive

#endif
