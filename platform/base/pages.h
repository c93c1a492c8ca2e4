// Internal to the platform libraries and libzavagt: advice to the kernel about large buffers.
//
// A large buffer is touched for the first time page by page, and on a virtual machine each fault
// of a 4 KiB page can cost more than filling the page; in 2 MiB pages a text of 128 MiB takes a
// few dozen faults instead of thirty thousand. The advice is only a hint: without transparent
// huge pages, or on another system, nothing changes. It owns nothing.
//
// A buffer read once from front to back can also give its pages back behind the reader.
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

// Gives the system back the whole pages of size page (a power of two: 4 KiB, or 2 MiB so that a
// huge page goes whole) inside the n bytes at p, which then read as zeros: a caller done with part
// of a large buffer lowers its resident memory without a copy. The end of the last page given
// back, or p when there is none (the part of a page before it is kept).
inline char* releasePages(char* p, std::size_t n, std::size_t page) {
  std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (end <= begin) return p;
#if defined(MADV_DONTNEED)
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return p;
#endif
  return p + (end - reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace ZAV

#endif  // ZAVAGT_BASE_PAGES_H
