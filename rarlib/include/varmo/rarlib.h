/* rarlib.h - the RAR library's C interface, served by varmo's own layer.
 *
 * The archive core talks to RAR archives through the interface the RAR
 * library publishes (open, password, header walk, process, callback, close).
 * This layer implements that interface itself: it walks the RAR 1.5-4.x and
 * RAR 5 headers on its own (volumes, names, sizes, CRCs, flags) and lets
 * libarchive only decode data, reading one synthetic single-volume stream
 * the layer builds from its walk. Every size and offset read from an archive
 * is checked before it sizes an allocation, a loop or a seek.
 *
 * Text: wchar_t is UTF-32 here. Names the layer hands out are code points;
 * a byte of a name that is not valid UTF-8 comes out as U+DC80 + byte, and
 * the same escape in a path handed in stands for that raw byte, so no name
 * or path is ever changed on its way through.
 *
 * Handles share nothing: several may be open on one archive in different
 * threads. One handle belongs to one thread at a time.
 */
#ifndef VARMO_RARLIB_H
#define VARMO_RARLIB_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define ERAR_SUCCESS 0
#define ERAR_END_ARCHIVE 10
#define ERAR_NO_MEMORY 11
#define ERAR_BAD_DATA 12
#define ERAR_BAD_ARCHIVE 13
#define ERAR_UNKNOWN_FORMAT 14
#define ERAR_EOPEN 15
#define ERAR_ECREATE 16
#define ERAR_ECLOSE 17
#define ERAR_EREAD 18
#define ERAR_EWRITE 19
#define ERAR_SMALL_BUF 20
#define ERAR_UNKNOWN 21
#define ERAR_MISSING_PASSWORD 22
#define ERAR_EREFERENCE 23
#define ERAR_BAD_PASSWORD 24
#define ERAR_LARGE_DICT 25
/* Layer-private: the entry (or the archive) uses something the decoder
 * cannot read; RARGetUnsupportedText names it. Never a sign of damage or of
 * a wrong password. */
#define ERAR_VARMO_UNSUPPORTED 90

/* Open modes. */
#define RAR_OM_LIST 0
#define RAR_OM_EXTRACT 1
#define RAR_OM_LIST_INCSPLIT 2

/* Operations of RARProcessFile. */
#define RAR_SKIP 0
#define RAR_TEST 1
#define RAR_EXTRACT 2

/* Callback messages. */
#define UCM_CHANGEVOLUME 0
#define UCM_PROCESSDATA 1
#define UCM_NEEDPASSWORD 2
#define UCM_CHANGEVOLUMEW 3
#define UCM_NEEDPASSWORDW 4
#define UCM_LARGEDICT 5
/* Per-entry messages of RARExtractAll. */
#define UCM_ENTRYSTART 100
#define UCM_ENTRYDONE 101
#define UCM_ENTRYFAILED 102

/* Second parameter of UCM_CHANGEVOLUMEW. */
#define RAR_VOL_ASK 0
#define RAR_VOL_NOTIFY 1

/* Archive flags (RAROpenArchiveDataEx.Flags). */
#define ROADF_VOLUME 0x0001
#define ROADF_COMMENT 0x0002
#define ROADF_LOCK 0x0004
#define ROADF_SOLID 0x0008
#define ROADF_NEWNUMBERING 0x0010
#define ROADF_SIGNED 0x0020
#define ROADF_RECOVERY 0x0040
#define ROADF_ENCHEADERS 0x0080
#define ROADF_FIRSTVOLUME 0x0100

/* Entry flags (RARHeaderDataEx.Flags). */
#define RHDF_SPLITBEFORE 0x01
#define RHDF_SPLITAFTER 0x02
#define RHDF_ENCRYPTED 0x04
#define RHDF_SOLID 0x10
#define RHDF_DIRECTORY 0x20

/* Redirection kinds (RARHeaderDataEx.RedirType). */
#define FSREDIR_NONE 0
#define FSREDIR_UNIXSYMLINK 1
#define FSREDIR_WINSYMLINK 2
#define FSREDIR_JUNCTION 3
#define FSREDIR_HARDLINK 4
#define FSREDIR_FILECOPY 5

/* Longest name the header record holds, in wchar_t units with its NUL. */
#define RAR_NAME_UNITS 1024
/* Longest entry name the layer hands out anywhere (RARGetEntryNameW, the
 * messages of RARExtractAll), in wchar_t units without the NUL; a longer
 * name is cut there, the same way for every reader. */
#define RAR_MAX_NAME_UNITS 4096

typedef int (*UNRARCALLBACK)(unsigned int msg, intptr_t user_data, intptr_t p1, intptr_t p2);

struct RARHeaderDataEx {
    char ArcName[RAR_NAME_UNITS];
    wchar_t ArcNameW[RAR_NAME_UNITS];
    char FileName[RAR_NAME_UNITS];
    wchar_t FileNameW[RAR_NAME_UNITS];
    unsigned int Flags;
    unsigned int PackSize;
    unsigned int PackSizeHigh;
    unsigned int UnpSize;
    unsigned int UnpSizeHigh;
    unsigned int HostOS;
    unsigned int FileCRC;
    unsigned int FileTime; /* DOS date << 16 | DOS time, local time */
    unsigned int UnpVer;
    unsigned int Method;   /* 0x30 store ... 0x35 best */
    unsigned int FileAttr;
    char* CmtBuf;
    unsigned int CmtBufSize;
    unsigned int CmtSize;
    unsigned int CmtState;
    unsigned int DictSize; /* KiB */
    unsigned int HashType;
    char Hash[32];
    unsigned int RedirType;
    wchar_t* RedirName;
    unsigned int RedirNameSize;
    unsigned int DirTarget;
    unsigned int MtimeLow;
    unsigned int MtimeHigh;
    unsigned int Reserved[988];
};

struct RAROpenArchiveDataEx {
    char* ArcName;
    wchar_t* ArcNameW;
    unsigned int OpenMode;
    unsigned int OpenResult;
    char* CmtBuf;
    unsigned int CmtBufSize;
    unsigned int CmtSize;
    unsigned int CmtState;
    unsigned int Flags;
    UNRARCALLBACK Callback;
    intptr_t UserData;
    unsigned int OpFlags;
    wchar_t* CmtBufW;
    unsigned int Reserved[25];
};

/* Opens the archive (its first volume) and reads its main header. Returns
 * the handle, or null with OpenResult set. */
void* RAROpenArchiveEx(struct RAROpenArchiveDataEx* data);
int RARCloseArchive(void* handle);
/* Reads the next entry header. A header whose entry was not processed is
 * skipped first. ERAR_END_ARCHIVE after the last one. */
int RARReadHeaderEx(void* handle, struct RARHeaderDataEx* header);
/* Skips, tests or extracts the entry of the last header read. With
 * RAR_EXTRACT the entry is written to dest_name (a file path) or, when that
 * is null, below dest_path under its own name. */
int RARProcessFileW(void* handle, int operation, const wchar_t* dest_path, const wchar_t* dest_name);
int RARProcessFile(void* handle, int operation, const char* dest_path, const char* dest_name);
void RARSetCallback(void* handle, UNRARCALLBACK callback, intptr_t user_data);
/* password: NUL-terminated bytes (UTF-8, else the locale's character set). */
void RARSetPassword(void* handle, const char* password);
int RARGetDllVersion(void);

/* Extracts every entry from the current position to the end of the archive
 * into dest_path (a folder; null or empty: the current folder) in one walk.
 * For each entry written (folders included) the handle's callback gets
 * UCM_ENTRYSTART (p1: the entry's wide name, p2: its unpacked size), then
 * UCM_ENTRYDONE (p2: 0) or UCM_ENTRYFAILED (p2: the ERAR code); -1 to any of
 * them stops the run with 0, and a failed entry ends it with its code.
 * Symbolic links and junctions are never made and get no messages, unless
 * a target stored as the entry's data fails its check (UCM_ENTRYFAILED
 * alone, with that entry's name); a hard
 * link or file copy becomes a copy of the earlier entry's file when this
 * handle wrote it, else fails with ERAR_EREFERENCE. Files are created
 * exclusively, below dest_path only, through folders opened one by one
 * without following a link; a file that cannot be completed is removed.
 * A -1 to UCM_PROCESSDATA stops the run with 0 too. Returns 0 at the end
 * of the archive, else the code that ended it. */
int RARExtractAll(void* handle, const wchar_t* dest_path);

/* ---- Layer-private extensions ------------------------------------------ */

/* The text of the last ERAR_VARMO_UNSUPPORTED of this handle ("RAR
 * encryption", ...), or "" when there is none. Valid until the next call on
 * the handle. */
const char* RARGetUnsupportedText(void* handle);

/* The errno behind the last ERAR_ECREATE or ERAR_EWRITE of this handle, 0
 * when there is none. */
int RARGetLastOsError(void* handle);

/* 1 when the entry this handle last decoded (or failed to) had its password
 * proven by the archive's check value (RAR 5), so a failure of its data is
 * damage and not the password; 0 otherwise (RAR 3/4 AES carries no check). */
int RARGetPasswordChecked(void* handle);

/* How this handle's walk has ended: not yet; at the archive's
 * end-of-archive record; at the end of its last volume without one, though
 * the archive shows a RAR that writes one (2.9 or later: a cut archive); or
 * there, in an archive that could be all RAR 1.5-2.x, which wrote none. */
#define RAR_WALK_GOING 0
#define RAR_WALK_END_RECORD 1
#define RAR_WALK_CUT 2
#define RAR_WALK_NO_RECORD 3
int RARGetWalkEnd(void* handle);

/* How many block headers of a type this layer does not know the handle's
 * walk has passed over so far (RAR 5; their CRC was sound). With one or
 * more, the first one's offset in its volume and its type are written to
 * `offset` and `type` when they are not null. */
unsigned long long RARGetUnknownHeaders(void* handle, unsigned long long* offset, unsigned long long* type);

/* How many main archive headers the handle's walk has met after a volume's
 * own one so far (their CRC was sound; a writer puts one at the start of
 * each volume, so another is damage). With one or more, the first one's
 * offset in its volume is written to `offset` when it is not null. */
unsigned long long RARGetRepeatedMainHeaders(void* handle, unsigned long long* offset);

/* The whole name of the entry of the last header read, which the header
 * record cuts at RAR_NAME_UNITS: written into `out` (`out_units` wide units
 * with the NUL; a shorter buffer gets as much as fits). Returns the name's
 * length in units without the NUL, or -1 when no header stands read. */
long RARGetEntryNameW(void* handle, wchar_t* out, size_t out_units);

/* Where RARExtractAll writes an entry, asked once per entry (links aside)
 * before UCM_ENTRYSTART: given the entry's wide name, whether it is a
 * folder and its unpacked size, the planner writes a relative path ('/'
 * between components, each one neither empty, "." nor "..") into `out`
 * (`out_units` wide units with the NUL) and answers RAR_PLAN_WRITE; or
 * RAR_PLAN_PASS to pass the entry over unwritten and unreported, or
 * RAR_PLAN_STOP to stop the run with 0. Without a planner the entry's own
 * name is used and a name that climbs out of the folder is passed over. */
#define RAR_PLAN_STOP (-1)
#define RAR_PLAN_PASS 0
#define RAR_PLAN_WRITE 1
typedef int (*RARPLANCALLBACK)(intptr_t user_data, const wchar_t* name, int is_dir, unsigned long long size,
                               wchar_t* out, size_t out_units);
void RARSetExtractPlanner(void* handle, RARPLANCALLBACK planner, intptr_t user_data);

#ifdef __cplusplus
}
#endif

#endif
