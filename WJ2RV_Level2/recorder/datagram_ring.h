// The datagrams a recorder keeps: a fixed number of entries, taken once, and
// one byte store that grows with what the ring holds. Each datagram's bytes
// lie whole in the store. The store starts at large_datagram_room bytes and
// doubles (never past its limit) when a datagram finds no room; at the limit,
// or when memory for a larger store cannot be had, a new datagram evicts the
// oldest entries until it fits. So the store stays below twice the most bytes
// the ring has held plus two of its largest datagrams, and never passes the
// limit, however the sizes come.
#ifndef WJ2RV_LEVEL2_RECORDER_DATAGRAM_RING_H
#define WJ2RV_LEVEL2_RECORDER_DATAGRAM_RING_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wj::recorder {

// One datagram as the receiver got it.
struct Arrival {
  const char* bytes = nullptr;  // the whole datagram, before any size rule
  std::size_t size = 0;
  std::int64_t receive_ns = 0;  // the kernel's time stamp, else the completion's; ns since 1970 UTC
  std::uint32_t source_ip = 0;  // host byte order
  std::uint16_t source_port = 0;
  std::uint32_t destination_ip = 0;  // where it was sent: the group, the local address, or 0
  std::uint16_t destination_port = 0;
};

// The most a datagram may hold to travel in one IPv4 packet (65535 bytes,
// less the IPv4 and UDP headers); a longer one is kept cut to it.
inline constexpr std::size_t max_kept_datagram = 65535 - 20 - 8;
// The byte store's limit at most: so many bytes for each entry, plus room
// for one datagram of the largest size. It is also the store's first size.
inline constexpr std::size_t typical_datagram = 4096;
inline constexpr std::size_t large_datagram_room = 65536;

// The most the byte store of a ring of `entries` may grow to, with
// `byte_limit` asked for: entries * typical_datagram + large_datagram_room,
// or `byte_limit` when less, but never less than large_datagram_room.
std::size_t ring_byte_limit(std::size_t entries, std::size_t byte_limit) noexcept;

struct RingEntry {
  std::size_t offset = 0;  // into the byte store
  std::size_t size = 0;
  std::int64_t receive_ns = 0;
  std::uint32_t source_ip = 0;
  std::uint32_t destination_ip = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
};

class DatagramRing {
 public:
  DatagramRing() = default;
  DatagramRing(const DatagramRing&) = delete;
  DatagramRing& operator=(const DatagramRing&) = delete;

  // Takes room for `entries` datagrams and the first byte store, which may
  // grow to ring_byte_limit(entries, byte_limit); false, with nothing
  // taken, when the memory cannot be had.
  bool allocate(std::size_t entries, std::size_t byte_limit = ~std::size_t{0}) noexcept;
  bool allocated() const { return entries_ != nullptr; }

  // Keeps a copy of `arrival` (cut to max_kept_datagram bytes). The bytes
  // are written past the caches (streaming_copy.h): settle() before another
  // thread reads the ring.
  void push(const Arrival& arrival) noexcept;
  // Orders every push before the stores that follow it, such as the one
  // that hands the ring to another thread.
  void settle() const noexcept;
  // Forgets every entry; the memory stays.
  void clear() noexcept;

  // Entries held, and the one `index` places after the oldest.
  std::size_t size() const { return count_; }
  const RingEntry& entry(std::size_t index) const { return entries_[(first_ + index) % capacity_]; }
  const char* bytes(const RingEntry& entry) const { return bytes_.get() + entry.offset; }
  // Datagrams pushed since the ring was made or cleared: the number of the
  // next one, so that entry(i) is number pushed() - size() + i.
  std::uint64_t pushed() const { return pushed_; }

  std::size_t capacity() const { return capacity_; }
  // The byte store's size now, and the most it may grow to.
  std::size_t byte_capacity() const { return byte_capacity_; }
  std::size_t byte_limit() const { return byte_limit_; }
  // The bytes of the datagrams held.
  std::size_t bytes_held() const { return bytes_held_; }

 private:
  void evict_oldest() noexcept;
  // Whether `size` bytes fit without evicting; where, in `offset`.
  bool fits(std::size_t size, std::size_t& offset) const noexcept;
  // A store of at least `needed` bytes (doubled, within the limit) with the
  // entries' bytes moved to its start, oldest first; false, with nothing
  // changed, at the limit or without memory.
  bool grow(std::size_t needed) noexcept;
  // Where `size` bytes go, evicting what is in the way.
  std::size_t place(std::size_t size) noexcept;

  std::unique_ptr<RingEntry[]> entries_;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t byte_capacity_ = 0;
  std::size_t byte_limit_ = 0;
  std::size_t bytes_held_ = 0;
  bool growth_refused_ = false;  // a larger store could not be had
  std::size_t first_ = 0;        // the oldest entry
  std::size_t count_ = 0;
  std::size_t write_ = 0;  // the byte after the newest entry's bytes
  std::uint64_t pushed_ = 0;
};

}  // namespace wj::recorder

#endif
