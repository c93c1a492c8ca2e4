// Internal rules of the configuration model that several units share: the names of the special
// sections, and how a unit grows an Array it appends to one element at a time.
#ifndef ZAVAGT_INTERNAL_MODEL_H
#define ZAVAGT_INTERNAL_MODEL_H

#include "arryi.h"
#include "zav.h"

namespace ZAV {

// Compared exactly: the basic configuration and the two start-up sections.
inline constexpr char kBasicSection[] = "basic";
inline constexpr char kUnixStartUpSection[] = "_UNIX_STARTUP_";
inline constexpr char kWin32StartUpSection[] = "_WIN32_STARTUP_";

inline bool isStartUpSection(const String& name) {
  return name == kUnixStartUpSection || name == kWin32StartUpSection;
}

inline bool isSpecialSection(const String& name) {
  return name == kBasicSection || isStartUpSection(name);
}

// Array grows to exactly what it is asked for; doubling the capacity ahead keeps n appends linear
// instead of copying the elements so far at every append.
template <class T>
void appendGrowing(Array<T>& list, const T& item) {
  if (list.getSize() == list.getCapacity()) list.reserveCapacity(list.getCapacity() * 2);
  list.append(item);
}

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_MODEL_H
