// Internal to libzavagt: a configuration's config data stream as the UTF-8 bytes a file holds,
// written straight from the model.
//
// ConfigDataStreamWriter appends to a String, whose 16-bit units take twice the file's size, and
// a save then needs the String's c_str() besides. StreamBytes writes the same bytes without
// either: one buffer, taken once with room for the longest text the model can give (the room
// never written is never touched, so it takes no memory in use), and where each instance's block
// stands in it, so that two texts of one configuration can be compared instance by instance. A
// StreamBytes owns its buffer, which it takes from and gives back to its thread's kept chunks, so
// that a program saving a configuration again writes on pages it has; the configuration it was
// written from is not kept.
#ifndef ZAVAGT_INTERNAL_STREAMBYTES_H
#define ZAVAGT_INTERNAL_STREAMBYTES_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "acfg.h"

namespace ZAV {

class StreamBytes {
 public:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  StreamBytes() = default;
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;

  // Replaces what it held with config's instances, in the order of getInstanceNames: the bytes
  // of ConfigDataStreamWriter(&config, writeSpecialSections).write(text) and text.c_str(), with
  // the writer's trace lines, but for the warning of an instance without sections when quiet.
  // Throws std::bad_alloc when the buffer cannot be had.
  void write(const AgentConfig& config, bool writeSpecialSections, bool quiet = false);

  std::string_view view() const { return std::string_view(data_.get(), size_); }
  // One span of view() per instance written, in the order written: "INSTANCE=" to its "]\n".
  const std::vector<Span>& instances() const { return spans_; }
  std::string_view instance(std::size_t i) const {
    return view().substr(spans_[i].begin, spans_[i].end - spans_[i].begin);
  }
  // Gives the buffer back.
  void clear();

 private:
  struct Buffer {
    char* at = nullptr;
    std::size_t room = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { reset(); }
    void reset() noexcept;
    char* get() const { return at; }
  };
  Buffer data_;  // from the thread's chunks (internal/entries.h), given back to them
  std::size_t size_ = 0;
  std::vector<Span> spans_;
};

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_STREAMBYTES_H
