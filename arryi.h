// Array<T>: the one sequence container of the library, an ordered run of T in one heap buffer.
//
// The array owns its buffer, allocated with array-new, so every slot is a constructed T. Capacity
// grows to exactly what is asked for (no doubling): the callers size their arrays up front.
// Elements are copied by T's assignment only, one at a time. A bad index writes one line to
// standard output and throws IndexOutOfBoundsException before anything changes.
#ifndef ARRYI_H
#define ARRYI_H

#include <cstdio>

#include "zavagt_export.h"

namespace ZAV {

class ZAVAGT_EXPORT IndexOutOfBoundsException {
 public:
  // The text is "line: <line>, file: <file>", cut to fit the field.
  IndexOutOfBoundsException(int line, const char* file) {
    std::snprintf(message, sizeof message, "line: %d, file: %s", line, file ? file : "");
  }
  ~IndexOutOfBoundsException() {}
  const char* getMessage() const { return message; }

  char message[512];
};

// Assigns src[i] to dst[i] for i = 0 .. n-1, in ascending order.
template <class T>
void CopyMem(T* dst, const T* src, unsigned n) {
  for (unsigned i = 0; i < n; i++) dst[i] = src[i];
}

template <class T>
class Array {
 public:
  Array() : data(new T[8]), size(0), capacity(8) {}
  explicit Array(unsigned n) : data(new T[n + 10]), size(n), capacity(n + 10) {}
  Array(const Array& other) { init(other); }
  ~Array() {
    delete[] data;
    data = nullptr;
  }

  Array& operator=(const Array& other) {
    if (data == other.data) return *this;
    // The copy is made before the old buffer goes: should the allocation or an element's copy
    // throw, the array keeps its old buffer instead of one its destructor would free again.
    T* fresh = copyOf(other);
    delete[] data;
    data = fresh;
    capacity = other.capacity;
    size = other.size;
    return *this;
  }

  void clear() {
    T* fresh = new T[8];
    delete[] data;
    data = fresh;
    size = 0;
    capacity = 8;
  }

  unsigned getCapacity() const { return capacity; }
  unsigned getSize() const { return size; }
  const T* getData() const { return data; }

  void reserveCapacity(unsigned n) {
    if (n <= capacity) return;
    T* fresh = new T[n];
    // A throwing element copy leaves the array as it was.
    try {
      CopyMem(fresh, data, size);
    } catch (...) {
      delete[] fresh;
      throw;
    }
    T* old = data;
    data = fresh;
    capacity = n;
    delete[] old;
  }

  void grow(unsigned n) {
    if (size + n >= capacity) reserveCapacity(size + n);
    size += n;
  }

  T& operator[](unsigned i) {
    if (i >= size) fail(__LINE__);
    return data[i];
  }
  const T& operator[](unsigned i) const {
    if (i >= size) fail(__LINE__);
    return data[i];
  }

  void append(const T& x) {
    reserveCapacity(size + 1);
    data[size] = x;
    size++;
  }
  void append(const T* p, unsigned n) {
    reserveCapacity(size + n);
    CopyMem(data + size, p, n);
    size += n;
  }

  void prepend(const T& x) { prepend(&x, 1); }
  void prepend(const T* p, unsigned n) { insert(0, p, n); }

  void insert(unsigned i, const T& x) { insert(i, &x, 1); }
  void insert(unsigned i, const T* p, unsigned n) {
    if (i > size) fail(__LINE__);
    reserveCapacity(size + n);
    if (i < size) shift(i + n, i, size - i);
    CopyMem(data + i, p, n);
    size += n;
  }

  void remove(unsigned i) { remove(i, 1); }
  void remove(unsigned i, unsigned n) {
    if (i > size || n > size - i) fail(__LINE__);
    if (i + n < size) shift(i, i + n, size - i - n);
    size -= n;
  }

  // The copy step of the copy constructor and of operator=; releases nothing.
  void init(const Array& other) {
    data = copyOf(other);
    capacity = other.capacity;
    size = other.size;
  }

  // Moves count elements from slot from to slot to; overlapping runs move correctly.
  void shift(unsigned to, unsigned from, unsigned count) {
    if (to < from) {
      for (unsigned k = 0; k < count; k++) data[to + k] = data[from + k];
    } else if (to > from) {
      for (unsigned k = count; k > 0; k--) data[to + k - 1] = data[from + k - 1];
    }
  }

 private:
  // A new buffer of the source's capacity holding copies of its elements; nothing is left
  // allocated when an element's copy throws.
  static T* copyOf(const Array& other) {
    T* fresh = new T[other.capacity];
    try {
      CopyMem(fresh, other.data, other.size);
    } catch (...) {
      delete[] fresh;
      throw;
    }
    return fresh;
  }

  [[noreturn]] static void fail(int line) {
    std::printf("IndexOutOfBoundsException %s:%d\n", __FILE__, line);
    throw IndexOutOfBoundsException(line, __FILE__);
  }

  T* data;
  unsigned size;
  unsigned capacity;
};

}  // namespace ZAV

#endif  // ARRYI_H
