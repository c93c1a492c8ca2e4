// The directory listing: a walk over one directory, one entry a call.
//
// The caller's DLS1_List holds a pointer to the walk's heap state and a magic word that tells an
// open listing from anything else; DLS1_NewList creates the state, DLS1_DeleteList releases it.
// Entries are written whole into the caller's DLS1_Entry; a path that does not fit is reported
// as such, never cut.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "vtb.h"

namespace {

const std::uint32_t OPEN_MAGIC = 0x444c5331u;  // "DLS1"

struct ListState {
  DIR* dir = nullptr;
  std::string directory;  // with the separator that goes before each name
  ~ListState() {
    if (dir != nullptr) closedir(dir);
  }
};

// Layout of the caller's 16 bytes.
struct ListHandle {
  ListState* state;
  std::uint32_t magic;
};
static_assert(sizeof(ListHandle) <= sizeof(DLS1_List), "the handle must fit the caller's storage");

bool readHandle(const DLS1_List* list, ListHandle& handle) {
  if (list == nullptr) return false;
  std::memcpy(&handle, list->opaque, sizeof handle);
  return handle.magic == OPEN_MAGIC && handle.state != nullptr;
}

void writeHandle(DLS1_List* list, ListState* state) {
  ListHandle handle;
  std::memset(&handle, 0, sizeof handle);
  handle.state = state;
  handle.magic = state != nullptr ? OPEN_MAGIC : 0;
  std::memset(list->opaque, 0, sizeof list->opaque);
  std::memcpy(list->opaque, &handle, sizeof handle);
}

int kindOf(DIR* dir, const struct dirent* d) {
  // A regular file or directory that readdir names as such is one without a link in between,
  // so the status call is spared; links, and file systems that do not fill d_type, need it.
  if (d->d_type == DT_REG) return DLS1_KIND_FILE;
  if (d->d_type == DT_DIR) return DLS1_KIND_DIR;
  const char* name = d->d_name;
  struct stat st;
  // Links are followed, so a link to a file lists as a file; a dangling link cannot be
  // followed and lists as something else.
  if (fstatat(dirfd(dir), name, &st, 0) != 0) return DLS1_KIND_OTHER;
  if (S_ISREG(st.st_mode)) return DLS1_KIND_FILE;
  if (S_ISDIR(st.st_mode)) return DLS1_KIND_DIR;
  return DLS1_KIND_OTHER;
}

}  // namespace

extern "C" {

int DLS1_NewList(DLS1_List* list, const char* directory, int /*flags*/) {
  if (list == nullptr || directory == nullptr) return DLS1_ERR_ARG;
  writeHandle(list, nullptr);
  std::unique_ptr<ListState> state(new (std::nothrow) ListState);
  if (!state) {
    errno = ENOMEM;
    return DLS1_ERR_OPEN;
  }
  state->dir = opendir(directory);
  if (state->dir == nullptr) return DLS1_ERR_OPEN;
  state->directory = directory;
  if (state->directory.empty() || state->directory.back() != '/') state->directory += '/';
  writeHandle(list, state.release());
  return DLS1_OK;
}

int DLS1_FetchList(DLS1_List* list, DLS1_Entry* entry) {
  ListHandle handle;
  if (!readHandle(list, handle) || entry == nullptr) return DLS1_ERR_ARG;
  ListState& state = *handle.state;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(state.dir);
    if (d == nullptr) return errno != 0 ? DLS1_ERR_READ : DLS1_END;
    const char* name = d->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

    std::memset(entry, 0, sizeof *entry);
    std::size_t dirLength = state.directory.size();
    std::size_t nameLength = std::strlen(name);
    if (dirLength + nameLength >= sizeof entry->path) {
      entry->kind = DLS1_KIND_TOOLONG;
      return DLS1_OK;
    }
    std::memcpy(entry->path, state.directory.data(), dirLength);
    std::memcpy(entry->path + dirLength, name, nameLength + 1);
    entry->kind = kindOf(state.dir, d);
    return DLS1_OK;
  }
}

const char* DLS1_ErrorText(int code) {
  switch (code) {
    case DLS1_OK:
      return "success";
    case DLS1_END:
      return "no more entries";
    case DLS1_ERR_OPEN:
      return "the directory cannot be opened";
    case DLS1_ERR_READ:
      return "reading the directory failed";
    case DLS1_ERR_ARG:
      return "a null argument, or a list that is not open";
    default:
      return "unknown listing error";
  }
}

int DLS1_DeleteList(DLS1_List* list) {
  ListHandle handle;
  if (!readHandle(list, handle)) return DLS1_ERR_ARG;
  delete handle.state;
  writeHandle(list, nullptr);
  return DLS1_OK;
}

}  // extern "C"
