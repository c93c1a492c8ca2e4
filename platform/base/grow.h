// Internal to the platform libraries and libzavagt: how a unit grows an Array that it appends to
// one element at a time. Owns nothing.
#ifndef ZAVAGT_BASE_GROW_H
#define ZAVAGT_BASE_GROW_H

#include "arryi.h"

namespace ZAV {

// Array grows to exactly what it is asked for; doubling the capacity ahead keeps n appends linear
// instead of copying the elements so far at every append.
template <class T>
void appendGrowing(Array<T>& list, const T& item) {
  if (list.getSize() == list.getCapacity()) list.reserveCapacity(list.getCapacity() * 2);
  list.append(item);
}

}  // namespace ZAV

#endif  // ZAVAGT_BASE_GROW_H
