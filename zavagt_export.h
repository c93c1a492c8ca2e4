// The one export macro of libzavagt: the library is built with hidden visibility, and only the
// classes and functions marked with it are part of its interface.
#ifndef ZAVAGT_EXPORT_H
#define ZAVAGT_EXPORT_H

#if defined(__GNUC__)
#define ZAVAGT_EXPORT __attribute__((visibility("default")))
#else
#define ZAVAGT_EXPORT
#endif

#endif  // ZAVAGT_EXPORT_H
