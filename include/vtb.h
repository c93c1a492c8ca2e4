/* Base services: the trace facility (TRC1_) and the directory listing (DLS1_).
 *
 * Trace: each traced operation owns one static TRC1_Anchor; each source unit owns one
 * TRC1_UnitBlock (named TRC1__CUB_ by convention) and one generation word (TRC1__INIT_, holding 1
 * at start). On entry an operation compares the anchor's cached generation with the word its
 * generation pointer designates and calls TRC1_Sync when they differ. The facility keeps one flag
 * word for the process: TRC1_SetFlags changes it and moves every unit's generation word on, so
 * every anchor picks the new flags up on its operation's next entry. All calls are thread-safe.
 *
 * Last error: besides writing its record, every error line (TRC1_Line with TRC1_ERROR) is kept
 * as the calling thread's last error, whether or not error lines are being written out, the way
 * careful C libraries keep the message of the last failed call. Each thread has its own.
 *
 * Default output: records go to $VTB_TRACE_FILE, else to standard error. A program silences it
 * with TRC1_SetFlags(0) (the last error is still kept) and routes it with TRC1_SetSink.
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
/* One record a call, formatted as printf does; its level is 0 (none named). Returns 0. */
VTB_EXPORT int TRC1_Printf(TRC1_Anchor* anchor, int line, const char* format, ...) VTB_PRINTF(3, 4);
/* One line written under level, a single flag bit (TRC1_DETAIL or TRC1_ERROR); flags is the flag
 * word the operation read on entry. The record, formatted as printf does and carrying level, goes
 * to the sink only when flags holds level. A TRC1_ERROR line also becomes the calling thread's
 * last error, delivered or not. Returns 0. */
VTB_EXPORT int TRC1_Line(TRC1_Anchor* anchor, int line, unsigned flags, unsigned level,
                         const char* format, ...) VTB_PRINTF(5, 6);

/* What a sink receives: one record an event or a line. */
typedef struct TRC1_Record {
  const char* name;
  int nameLength;
  int line;
  unsigned classWord;
  int kind;         /* 0 entry, 2 exit, -1 a TRC1_Printf or TRC1_Line line */
  const char* text; /* the line's text as formatted (a trailing "\n" kept); "" for events */
  unsigned level;   /* the flag bit the record was written under: TRC1_FLOW for an event,
                       TRC1_DETAIL or TRC1_ERROR for a TRC1_Line line, 0 for a TRC1_Printf line */
} TRC1_Record;
typedef void (*TRC1_SinkFn)(const TRC1_Record* record, void* context);

/* The most bytes of a record's text that the default sink writes: a longer text is cut there
 * and ends with " [... N bytes left out]". A sink of the caller's receives every text whole. */
#define TRC1_TEXT_LIMIT 4096

/* Routes every record to fn; a null fn restores the default sink, which writes one line a record
 * (its text bounded by TRC1_TEXT_LIMIT) to the file named by VTB_TRACE_FILE, else to standard
 * error. The file is opened on the first record, for appending, created owner-only when missing,
 * and never through a symbolic link; it must be a regular file or a FIFO, and a FIFO that no
 * process reads is not waited for. A file that cannot be used so is reported by one line on
 * standard error, which then takes the records. Records are delivered one at a time, never
 * concurrently. */
VTB_EXPORT void TRC1_SetSink(TRC1_SinkFn fn, void* context);
/* Sets the flag word of every anchor, from each operation's next entry. Until the first call the
 * flag word comes from VTB_TRACE (a number, or the words error, detail, flow, all, none, comma
 * separated); unset means TRC1_ERROR. */
VTB_EXPORT void TRC1_SetFlags(unsigned flags);
VTB_EXPORT unsigned TRC1_GetFlags(void);

/* The last error: the text of the most recent error line written on the calling thread (without
 * its trailing "\n"), followed by the causes the library added after it (": " before each), or ""
 * when there is none. A call that succeeds leaves it as it was, as errno is left: to tell whether
 * one call failed with a reason, clear it before the call and read it after. The text is bounded:
 * at most TRC1_LAST_ERROR_SIZE bytes with its NUL, and each line or cause at most 400 bytes, so
 * that a line quoting a long input leaves room for its causes; what is cut short ends at a
 * character boundary with "...". The pointer designates the thread's own buffer: valid on that
 * thread until its next error line, TRC1_AddCause, TRC1_SetLastError or TRC1_ClearLastError. */
#define TRC1_LAST_ERROR_SIZE 1024
VTB_EXPORT const char* TRC1_LastError(void);
VTB_EXPORT void TRC1_ClearLastError(void);
/* A number that changes whenever the calling thread's last error is replaced or cleared (not when
 * a cause is added to it): a library that keeps more about a failure beside its text (a code, a
 * file) tells by it whether what it kept still belongs to the last error. */
VTB_EXPORT unsigned long TRC1_LastErrorSerial(void);
/* Puts back a last error read before through TRC1_LastError, whole and without cutting it into
 * pieces again (an empty text clears it): for a library whose call succeeds although a step of it
 * wrote an error line, since a call that succeeds leaves the last error as it was. It counts as a
 * replacement: TRC1_LastErrorSerial changes. */
VTB_EXPORT void TRC1_RestoreLastError(const char* text);
/* For libraries built on the facility; neither writes a record. TRC1_AddCause appends ": " and
 * the formatted cause to the calling thread's last error (or makes the cause the last error when
 * there is none): the reason that a line, worded as it must stay, does not name. TRC1_SetLastError
 * replaces the last error with the formatted text: the reason of a failure that has no error
 * line. */
VTB_EXPORT void TRC1_AddCause(const char* format, ...) VTB_PRINTF(1, 2);
VTB_EXPORT void TRC1_SetLastError(const char* format, ...) VTB_PRINTF(1, 2);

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
/* What a DLS1_ result means, in words ("the directory cannot be opened"); a static text, also for
 * a code the listing does not give ("unknown listing error"). */
VTB_EXPORT const char* DLS1_ErrorText(int code);

#ifdef __cplusplus
}
#endif

#endif /* VTB_H */
