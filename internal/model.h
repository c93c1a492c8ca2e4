// Internal rules of the configuration model that several units share: the names of the special
// sections (and, through base/grow.h, how a unit grows an Array it appends to one element at a
// time).
#ifndef ZAVAGT_INTERNAL_MODEL_H
#define ZAVAGT_INTERNAL_MODEL_H

#include "arryi.h"
#include "base/grow.h"
#include "zav.h"

namespace ZAV {

// Compared exactly: the basic configuration and the two start-up sections.
inline constexpr char kBasicSection[] = "basic";
inline constexpr char kUnixStartUpSection[] = "_UNIX_STARTUP_";
inline constexpr char kWin32StartUpSection[] = "_WIN32_STARTUP_";

// The lengths tell most names apart from the special ones without comparing a character.
inline bool isStartUpSection(const String& name) {
  unsigned n = name.length();
  return (n == sizeof kUnixStartUpSection - 1 && name == kUnixStartUpSection) ||
         (n == sizeof kWin32StartUpSection - 1 && name == kWin32StartUpSection);
}

inline bool isBasicSection(const String& name) {
  return name.length() == sizeof kBasicSection - 1 && name == kBasicSection;
}

inline bool isSpecialSection(const String& name) {
  return isBasicSection(name) || isStartUpSection(name);
}

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_MODEL_H
