// A completed datagram read together with what the transport learnt of its
// datagram (DatagramFacts). The Linux proactor completes its reads with one of
// these; a handler reads the facts once with datagram_facts_of, and gets an
// empty DatagramFacts from any other proactor's result (Windows' IOCP).
#ifndef WJ2RV_LEVEL2_RECEIVE_INFORMED_READ_RESULT_H
#define WJ2RV_LEVEL2_RECEIVE_INFORMED_READ_RESULT_H

#include <ace/Asynch_IO.h>

#include <typeinfo>

#include "decode/datagram_facts.h"

namespace wj::receive {

class InformedReadResult final : public ACE_Asynch_Read_Dgram::Result {
 public:
  InformedReadResult(ACE_Asynch_Read_Dgram_Result_Impl* implementation,
                     const decode::DatagramFacts& info)
      : ACE_Asynch_Read_Dgram::Result(implementation), info_(info) {}
  ~InformedReadResult() override = default;
  InformedReadResult(const InformedReadResult&) = delete;
  InformedReadResult& operator=(const InformedReadResult&) = delete;

  const decode::DatagramFacts& info() const noexcept { return info_; }

 private:
  decode::DatagramFacts info_;
};

// The facts that came with `result`; empty when its proactor gave none.
inline decode::DatagramFacts datagram_facts_of(
    const ACE_Asynch_Read_Dgram::Result& result) noexcept {
  // An exact type test: cheaper per datagram than a dynamic_cast.
  if (typeid(result) != typeid(InformedReadResult)) return decode::DatagramFacts{};
  return static_cast<const InformedReadResult&>(result).info();
}

}  // namespace wj::receive

#endif
