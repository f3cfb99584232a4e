// A test program's own operator new that can be told to fail: while a
// FailingAllocations object lives, every allocation of at least `from`
// bytes throws std::bad_alloc (and the nothrow forms return null): the
// plain, array and nothrow forms are replaced, not the aligned ones. Link
// failing_allocations.cpp into the test program that uses it.
#ifndef WJ2RV_TESTS_FAILING_ALLOCATIONS_H
#define WJ2RV_TESTS_FAILING_ALLOCATIONS_H

#include <cstddef>

namespace wj::test {

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t from = 0);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Allocations refused since the program started.
  static long refused();
};

}  // namespace wj::test

#endif
