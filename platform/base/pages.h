// Internal to the platform libraries and libzavagt: advice to the kernel about large buffers.
//
// A large buffer is touched for the first time page by page, and on a virtual machine each fault
// of a 4 KiB page can cost more than filling the page; in 2 MiB pages a text of 128 MiB takes a
// few dozen faults instead of thirty thousand. The advice is only a hint: without transparent
// huge pages, or on another system, nothing changes. It owns nothing.
#ifndef ZAVAGT_BASE_PAGES_H
#define ZAVAGT_BASE_PAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ZAV {

// Buffers smaller than this gain nothing from the advice.
const std::size_t kHugePageAdvice = std::size_t(4) << 20;

// Asks for huge pages for the whole 2 MiB pages inside the n bytes at p.
inline void adviseHugePages(void* p, std::size_t n) {
#if defined(MADV_HUGEPAGE)
  if (n < kHugePageAdvice) return;
  const std::uintptr_t huge = std::uintptr_t(2) << 20;
  std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace ZAV

#endif  // ZAVAGT_BASE_PAGES_H
