/* Base services: the trace facility (TRC1_) and the directory listing (DLS1_).
 *
 * Trace: each traced operation owns one static TRC1_Anchor; each source unit owns one
 * TRC1_UnitBlock (named TRC1__CUB_ by convention) and one generation word (TRC1__INIT_, holding 1
 * at start). On entry an operation compares the anchor's cached generation with the word its
 * generation pointer designates and calls TRC1_Sync when they differ. The facility keeps one flag
 * word for the process: TRC1_SetFlags changes it and moves every unit's generation word on, so
 * every anchor picks the new flags up on its operation's next entry. All calls are thread-safe.
 *
 * Listing: a DLS1_List and the DLS1_Entry records belong to the caller; DLS1_NewList opens the
 * listing, DLS1_FetchList writes one entry a call, DLS1_DeleteList releases what NewList took.
 */
#ifndef VTB_H
#define VTB_H

#if defined(__GNUC__)
#define VTB_EXPORT __attribute__((visibility("default")))
#define VTB_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VTB_EXPORT
#define VTB_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of the flag word. */
#define TRC1_FLOW 0x40u   /* entry and exit events */
#define TRC1_DETAIL 0x01u /* detail lines */
#define TRC1_ERROR 0x80u  /* error lines */

/* Event kinds. */
#define TRC1_ENTRY 0
#define TRC1_EXIT 2

typedef struct TRC1_UnitBlock {
  int layout; /* 400 */
  unsigned flags;
  const char* fileName;
  int fileNameLength;
  const char* compileDate;
  int compileDateLength;
  const char* compileTime;
  int compileTimeLength;
  const char* revision;
  int revisionLength;
  const char* component; /* "*" */
  int componentLength;
  unsigned reserved[3];
} TRC1_UnitBlock;

typedef struct TRC1_Anchor {
  const TRC1_UnitBlock* unit;
  const char* name;
  int nameLength;
  int line;
  unsigned* generation; /* the unit's generation word */
  unsigned classWord;   /* 0x200 or 0x800 */
  unsigned cachedFlags;
  unsigned cachedGeneration;
  unsigned reserved[2];
} TRC1_Anchor;

/* Stores the current flag word and generation in the anchor and returns the flag word. */
VTB_EXPORT unsigned TRC1_Sync(TRC1_Anchor* anchor);
/* kind TRC1_ENTRY or TRC1_EXIT; line is the source line. Returns 0. */
VTB_EXPORT int TRC1_Event(TRC1_Anchor* anchor, int line, int kind);
/* One record a call, formatted as printf does. Returns 0. */
VTB_EXPORT int TRC1_Printf(TRC1_Anchor* anchor, int line, const char* format, ...) VTB_PRINTF(3, 4);

/* What a sink receives: one record an event or a TRC1_Printf call. */
typedef struct TRC1_Record {
  const char* name;
  int nameLength;
  int line;
  unsigned classWord;
  int kind; /* 0 entry, 2 exit, -1 a TRC1_Printf line */
  const char*
      text; /* formatted TRC1_Printf text as formatted (a trailing "\n" kept); "" for events */
} TRC1_Record;
typedef void (*TRC1_SinkFn)(const TRC1_Record* record, void* context);

/* Routes every record to fn; a null fn restores the default sink, which writes one line a record
 * to the file named by VTB_TRACE_FILE, else to standard error. Records are delivered one at a
 * time, never concurrently. */
VTB_EXPORT void TRC1_SetSink(TRC1_SinkFn fn, void* context);
/* Sets the flag word of every anchor, from each operation's next entry. Until the first call the
 * flag word comes from VTB_TRACE (a number, or the words error, detail, flow, all, none, comma
 * separated); unset means TRC1_ERROR. */
VTB_EXPORT void TRC1_SetFlags(unsigned flags);
VTB_EXPORT unsigned TRC1_GetFlags(void);

/* Directory listing. */
#define DLS1_OK 0
#define DLS1_END 9
#define DLS1_ERR_OPEN 2 /* the directory cannot be opened */
#define DLS1_ERR_READ 5 /* reading the directory failed */
#define DLS1_ERR_ARG 22 /* a null argument, or a list that is not open */

/* kind values */
#define DLS1_KIND_FILE 0    /* a regular file (symbolic links followed) */
#define DLS1_KIND_DIR 1     /* a directory */
#define DLS1_KIND_OTHER 2   /* anything else, or a dangling link */
#define DLS1_KIND_TOOLONG 3 /* the path does not fit in path[]; path is empty */

typedef struct DLS1_List {
  unsigned char opaque[16];
} DLS1_List;

typedef struct DLS1_Entry {
  unsigned char reserved[24];
  int kind;
  char path[256]; /* the directory, '/', the entry's name */
} DLS1_Entry;

VTB_EXPORT int DLS1_NewList(DLS1_List* list, const char* directory, int flags);
VTB_EXPORT int DLS1_FetchList(DLS1_List* list, DLS1_Entry* entry);
VTB_EXPORT int DLS1_DeleteList(DLS1_List* list);

#ifdef __cplusplus
}
#endif

#endif /* VTB_H */
