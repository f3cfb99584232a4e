#include "recorder/datagram_ring.h"

#include <cstring>
#include <new>

namespace wj::recorder {

bool DatagramRing::allocate(std::size_t entries) {
  if (entries == 0) return false;
  const std::size_t byte_capacity = entries * typical_datagram + large_datagram_room;
  std::unique_ptr<RingEntry[]> new_entries(new (std::nothrow) RingEntry[entries]);
  if (new_entries == nullptr) return false;
  std::unique_ptr<char[]> new_bytes(new (std::nothrow) char[byte_capacity]);
  if (new_bytes == nullptr) return false;
  entries_ = std::move(new_entries);
  bytes_ = std::move(new_bytes);
  capacity_ = entries;
  byte_capacity_ = byte_capacity;
  clear();
  return true;
}

void DatagramRing::clear() {
  first_ = 0;
  count_ = 0;
  write_ = 0;
  pushed_ = 0;
}

void DatagramRing::evict_oldest() {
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
std::size_t DatagramRing::place(std::size_t size) {
  for (;;) {
    if (count_ == 0) return 0;
    const std::size_t oldest = entries_[first_].offset;
    if (oldest <= write_) {
      // In use: [oldest, write_). Free: [write_, end) and [0, oldest).
      if (size <= byte_capacity_ - write_) return write_;
      if (size < oldest) return 0;
    } else if (size < oldest - write_) {
      // In use: [oldest, end) and [0, write_). Free: [write_, oldest).
      return write_;
    }
    evict_oldest();
  }
}

void DatagramRing::push(const Arrival& arrival) {
  if (entries_ == nullptr) return;
  const std::size_t size = arrival.size < max_kept_datagram ? arrival.size : max_kept_datagram;
  if (count_ == capacity_) evict_oldest();
  const std::size_t offset = place(size);
  if (size != 0) std::memcpy(bytes_.get() + offset, arrival.bytes, size);
  RingEntry& entry = entries_[(first_ + count_) % capacity_];
  entry = RingEntry{offset,
                    size,
                    arrival.receive_ns,
                    arrival.source_ip,
                    arrival.destination_ip,
                    arrival.source_port,
                    arrival.destination_port};
  ++count_;
  write_ = offset + size;
  ++pushed_;
}

}  // namespace wj::recorder
