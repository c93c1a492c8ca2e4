// Internal owners for what the system hands out: a file descriptor and a malloc'd buffer. Shared by
// the platform libraries and libzavagt; each owner is the only one that releases what it holds.
#ifndef ZAVAGT_BASE_OWNERSHIP_H
#define ZAVAGT_BASE_OWNERSHIP_H

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace ZAV {

// Owns one file descriptor (-1: none) and closes it when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and says whether the system reported success. The descriptor is gone afterwards
  // whatever the result: after a failed close(2) on Linux it is released all the same, and closing
  // it again could close someone else's.
  bool close() {
    int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// Releases with free(): the buffers of Util::readFile and the names of createTempFile.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace ZAV

#endif  // ZAVAGT_BASE_OWNERSHIP_H
