#include "receive/datagram_batch.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace wj::receive {

decode::DatagramFacts parse_datagram_facts(msghdr& header) noexcept {
  decode::DatagramFacts info;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo packet;
      std::memcpy(&packet, CMSG_DATA(c), sizeof packet);
      // The header's destination: a group's address for a group's datagram.
      info.destination_ip = ntohl(packet.ipi_addr.s_addr);
      continue;
    }
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      info.kernel_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    } else if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
      std::uint32_t drops;
      std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
      info.kernel_drops = drops;
    }
  }
  return info;
}

void note_sender(const void* address, socklen_t length, decode::DatagramFacts& info) noexcept {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sockaddr_in))) return;
  sockaddr_in from;
  std::memcpy(&from, address, sizeof from);
  if (from.sin_family != AF_INET) return;
  info.source_known = true;
  info.source_ip = ntohl(from.sin_addr.s_addr);
  info.source_port = ntohs(from.sin_port);
}

DatagramBatch::DatagramBatch() noexcept
    : storage_(new (std::nothrow) char[std::size_t{slots} * slot_stride]) {
  if (storage_ == nullptr) return;
  char* memory[slots];
  for (unsigned i = 0; i < slots; ++i) memory[i] = storage_.get() + i * slot_stride;
  set_up(memory);
}

DatagramBatch::DatagramBatch(char* const (&memory)[slots]) noexcept {
  for (char* m : memory) {
    if (m == nullptr) return;
  }
  set_up(memory);
}

void DatagramBatch::set_up(char* const (&memory)[slots]) noexcept {
  // Set up once: a refill renews only what the kernel wrote.
  for (unsigned i = 0; i < slots; ++i) {
    slot_memory_[i] = memory[i];
    iov_[i] = {memory[i], slot_size};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
    msgs_[i].msg_hdr.msg_control = control_[i];
    msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
  }
}

int DatagramBatch::refill(int fd, const FirstSlot* first) noexcept {
  for (unsigned i = 0; i < written_; ++i) {
    msgs_[i].msg_len = 0;
    msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
    msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
    msgs_[i].msg_hdr.msg_flags = 0;
  }
  first_given_ = first != nullptr;
  if (first != nullptr) {
    iov_[0] = {first->bytes, first->size < slot_size ? first->size : slot_size};
    msgs_[0].msg_hdr.msg_name = first->from;
  } else {
    iov_[0] = {slot_memory_[0], slot_size};
    msgs_[0].msg_hdr.msg_name = &from_[0];
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs_, slots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // A call that took nothing may still have written the first slot's header.
  written_ = n > 0 ? static_cast<unsigned>(n) : 1;
  head_ = 0;
  count_ = n > 0 ? static_cast<unsigned>(n) : 0;
  return n;
}

DatagramBatch::Datagram DatagramBatch::take() noexcept {
  const unsigned i = head_++;
  --count_;
  msghdr& header = msgs_[i].msg_hdr;
  const std::size_t length = msgs_[i].msg_len;
  const std::size_t room = iov_[i].iov_len;
  Datagram d{i == 0 && first_given_ ? slots : i,
             static_cast<const char*>(iov_[i].iov_base),
             length < room ? length : room,
             (header.msg_flags & MSG_TRUNC) != 0,
             static_cast<const sockaddr_in*>(header.msg_name),
             parse_datagram_facts(header)};
  note_sender(header.msg_name, header.msg_namelen, d.info);
  return d;
}

}  // namespace wj::receive
