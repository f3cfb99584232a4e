/*
 * Replaces the program's global operator new and delete with malloc and free, and refuses requests
 * of a chosen size or more while armed. The armed flag, threshold and count are process-wide, so
 * an armed object affects every thread.
 */
#include "failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> fail_from{0};
std::atomic<long> refused_count{0};

}  // namespace

namespace wj::test {

FailingAllocations::FailingAllocations(std::size_t from) {
  // Set before arming, so that arming does not start with the previous object's threshold.
  fail_from = from;
  armed = true;
}

FailingAllocations::~FailingAllocations() { armed = false; }

// Never reset, so a test compares the values before and after.
long FailingAllocations::refused() { return refused_count.load(); }

}  // namespace wj::test

void* operator new(std::size_t n) {
  // With the default threshold of 0 even a zero-byte request is refused.
  if (armed.load(std::memory_order_relaxed) && n >= fail_from.load(std::memory_order_relaxed)) {
    refused_count.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Every other form goes through the two above, so that all of them fail
// together and none is paired with another runtime's delete.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return ::operator new(n, tag);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
