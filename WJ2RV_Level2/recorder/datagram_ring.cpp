#include "recorder/datagram_ring.h"

#include <cstring>
#include <limits>
#include <new>

#include "recorder/streaming_copy.h"

namespace wj::recorder {

std::size_t ring_byte_limit(std::size_t entries, std::size_t byte_limit) noexcept {
  constexpr std::size_t most_entries =
      (std::numeric_limits<std::size_t>::max() - large_datagram_room) / typical_datagram;
  std::size_t limit = entries <= most_entries ? entries * typical_datagram + large_datagram_room
                                              : std::numeric_limits<std::size_t>::max();
  if (byte_limit < limit) limit = byte_limit;
  return limit < large_datagram_room ? large_datagram_room : limit;
}

bool DatagramRing::allocate(std::size_t entries, std::size_t byte_limit) noexcept {
  if (entries == 0) return false;
  std::unique_ptr<RingEntry[]> new_entries(new (std::nothrow) RingEntry[entries]);
  if (new_entries == nullptr) return false;
  std::unique_ptr<char[]> new_bytes(new (std::nothrow) char[large_datagram_room]);
  if (new_bytes == nullptr) return false;
  entries_ = std::move(new_entries);
  bytes_ = std::move(new_bytes);
  capacity_ = entries;
  byte_capacity_ = large_datagram_room;
  byte_limit_ = ring_byte_limit(entries, byte_limit);
  growth_refused_ = false;
  clear();
  return true;
}

void DatagramRing::clear() noexcept {
  first_ = 0;
  count_ = 0;
  write_ = 0;
  bytes_held_ = 0;
  pushed_ = 0;
}

void DatagramRing::evict_oldest() noexcept {
  bytes_held_ -= entries_[first_].size;
  first_ = (first_ + 1) % capacity_;
  if (--count_ == 0) {
    first_ = 0;
    write_ = 0;
  }
}

// The bytes in use run from the oldest entry's offset up to write_, around
// the end of the store when write_ lies before it. A datagram goes at write_,
// or at 0 when it would not fit before the end (the rest of the end is left
// unused until the entries there are gone). The free part is kept strictly
// apart from the oldest entry so that "oldest offset == write_" means only
// "nothing in use", never "all in use".
bool DatagramRing::fits(std::size_t size, std::size_t& offset) const noexcept {
  if (count_ == 0) {
    offset = 0;
    return size <= byte_capacity_;
  }
  const std::size_t oldest = entries_[first_].offset;
  if (oldest <= write_) {
    // In use: [oldest, write_). Free: [write_, end) and [0, oldest).
    if (size <= byte_capacity_ - write_) {
      offset = write_;
      return true;
    }
    offset = 0;
    return size < oldest;
  }
  // In use: [oldest, end) and [0, write_). Free: [write_, oldest).
  offset = write_;
  return size < oldest - write_;
}

bool DatagramRing::grow(std::size_t needed) noexcept {
  if (growth_refused_ || byte_capacity_ >= byte_limit_) return false;
  std::size_t grown = byte_capacity_ <= byte_limit_ / 2 ? byte_capacity_ * 2 : byte_limit_;
  if (grown < needed) grown = needed < byte_limit_ ? needed : byte_limit_;
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[grown]);
  if (bytes == nullptr) {
    // Not asked again: a failing allocation per datagram would cost more
    // than the datagrams the smaller store cannot keep.
    growth_refused_ = true;
    return false;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    RingEntry& entry = entries_[(first_ + i) % capacity_];
    if (entry.size != 0) std::memcpy(bytes.get() + at, bytes_.get() + entry.offset, entry.size);
    entry.offset = at;
    at += entry.size;
  }
  bytes_ = std::move(bytes);
  byte_capacity_ = grown;
  write_ = at;
  return true;
}

std::size_t DatagramRing::place(std::size_t size) noexcept {
  for (;;) {
    std::size_t offset = 0;
    if (fits(size, offset)) return offset;
    if (grow(bytes_held_ + size)) continue;
    evict_oldest();
  }
}

void DatagramRing::push(const Arrival& arrival) noexcept {
  if (entries_ == nullptr) return;
  const std::size_t size = arrival.size < max_kept_datagram ? arrival.size : max_kept_datagram;
  if (count_ == capacity_) evict_oldest();
  const std::size_t offset = place(size);
  if (size != 0) copy_streaming(bytes_.get() + offset, arrival.bytes, size);
  RingEntry& entry = entries_[(first_ + count_) % capacity_];
  entry = RingEntry{offset,
                    size,
                    arrival.receive_ns,
                    arrival.source_ip,
                    arrival.destination_ip,
                    arrival.source_port,
                    arrival.destination_port};
  ++count_;
  bytes_held_ += size;
  write_ = offset + size;
  ++pushed_;
}

void DatagramRing::settle() const noexcept { settle_streaming_copies(); }

}  // namespace wj::recorder
