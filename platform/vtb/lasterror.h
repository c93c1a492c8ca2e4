// Internal to libvtb: how the trace facility hands an error line to the calling thread's last
// error (platform/vtb/lasterr.cpp), which keeps it bounded whatever the line's length.
#ifndef ZAVAGT_VTB_LASTERROR_H
#define ZAVAGT_VTB_LASTERROR_H

#include <cstdarg>

namespace vtb {

// Makes the formatted line the calling thread's last error, in place of the one before.
void keepErrorLine(const char* text);
void keepErrorLine(const char* format, va_list args);

}  // namespace vtb

#endif  // ZAVAGT_VTB_LASTERROR_H
