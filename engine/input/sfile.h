// Input sources: one job input opened by name, whatever the name points at
// (a local file, a URL, a named pipe the engine serves, standard input, a
// scan), read in blocks.
//
// The routines raise nothing. Each failure is posted as a pending I/O result
// code that the caller reads, and thereby clears, with IOResult() once after
// the call; while a code is pending every routine does nothing. The pending
// code belongs to the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::input {

class inet_file;

// Kinds of source, by the scheme of the name.
enum sfile_kind : uint8_t {
  sk_none = 0,
  sk_file = 1,     // a plain name, "FILE://", or an unknown scheme (whole name)
  sk_url = 2,      // "HTTP://", "HTTPS://", "FTP://" (whole name)
  sk_scan = 3,     // "SCAN://" with options
  sk_pdf = 4,      // "PDF://" target
  sk_wprn = 5,     // the bare name "WPRN"
  sk_fax32 = 6,    // "FAX32://" target
  sk_emf = 7,      // "EMF://" target
  sk_speak = 8,    // "SPEAK://" target
  sk_pipe = 9,     // "PIPE://" named pipe served by the engine
  sk_tif = 10,     // "TIF://" target
  sk_stdin = 11,   // an empty name (and "-"): standard input
  sk_print = 12,   // "PRINT://" target
};

// I/O result codes posted by the sources.
inline constexpr int io_ok = 0;
inline constexpr int io_no_scan = 1;       // a scan gave no pages; also a URL that cannot be opened
inline constexpr int io_cannot_open = 2;   // cannot open, kind not readable, pipe read failed
inline constexpr int io_broken_pipe = 109; // the pipe's client closed its end (end of data)
inline constexpr int io_pipe_not_connected = 233;
inline constexpr int io_not_available = -1;

// Reads the pending I/O result of this thread and clears it.
int IOResult();
// Posts a code (what the routines do; for the engine's own file helpers).
void PostIOResult(int code);

// Options of a scan source.
struct scan_param_type {
  enum : uint8_t { given_resolution = 1, given_format = 2, given_frame = 4, given_pages = 8,
                   given_duplex = 0x10, given_feeder = 0x20 };
  std::string source;      // scanner source name (up to 255 characters)
  uint8_t given = 0;       // which options were given
  int32_t xres = 0, yres = 0;
  uint8_t format = 0;      // 0 mono, 1 gray, 2 color
  double left = 0, top = 0, right = 999.0, bottom = 999.0;  // inches
  uint8_t show = 1;        // show the scanner's own dialog
  int32_t pages = 0;
  uint8_t duplex = 0;      // 0 off, 1 auto, 2 manual, 3 reverse
  uint8_t feeder = 0;      // 0 feeder "true", 1 feeder "false"
  std::string filter;
  // Per scanned page, filled by a scan control: the colour mode a separator
  // sheet chose, the separator flag, the skip flag.
  std::vector<std::array<uint8_t, 3>> separators;
};

class sfile;
using sfile_ptr = std::unique_ptr<sfile>;

class sfile {
 public:
  // Creates the source for a name: kind and name by the scheme, scan
  // options parsed. Looks at no pending code and posts none.
  static void Assign(sfile_ptr& f, std::string_view name);
  // Opens the source for reading; the record size counts file, scan and
  // standard-input reads.
  static void Reset(sfile_ptr& f, int32_t record_size);
  // Reads up to count records; got 0 at the end of the data.
  static void BlockRead(sfile_ptr& f, void* buffer, int32_t count, int32_t& got);
  // BlockRead, posting -1 when fewer than count records came.
  static void ReadExact(sfile_ptr& f, void* buffer, int32_t count);
  // Position and size in bytes (files and scans; for URLs the bytes
  // delivered and the length the server gave); other kinds post -1.
  static int64_t FilePos(sfile_ptr& f);
  static void Seek(sfile_ptr& f, int64_t position);
  static int64_t FileSize(sfile_ptr& f);
  // The date stamp as a DOS date and time (date in the high 16 bits).
  static void GetFileDate(sfile_ptr& f, uint32_t& stamp);
  // Closes by kind, frees the object and sets the variable to null.
  static void Close(sfile_ptr& f);
  // Copies the rest of a plain file to a descriptor, inside the kernel where
  // it can; answers the bytes copied, -1 on an error (posted as 2). Other
  // kinds post -1.
  static int64_t CopyRestTo(sfile_ptr& f, int out_fd);

  ~sfile();
  sfile(const sfile&) = delete;
  sfile& operator=(const sfile&) = delete;

  sfile_kind kind = sk_none;
  std::string name;            // the name less its scheme where the kind says so
  int32_t record_size = 1;
  scan_param_type scan;        // scan options (kind 3)
  std::string image_extension; // ".BMP" for a scan source
  // An output target (kinds 4, 6, 7, 10, 12) can carry the job that writes
  // it; Close ends it and wants its page count (0 posts -1).
  std::function<int()> attached_job_end;

 private:
  sfile() = default;
  // Read-ahead of a plain file: block reads of the job loop are small, and
  // a system call per block costs more than the copy.  Made once and never
  // cleared, so a small file touches only the pages its bytes fill.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t ahead_len_ = 0;
  size_t ahead_pos_ = 0;
  std::unique_ptr<inet_file> url_;  // the URL record of a URL source
  std::vector<uint8_t> scanned_;    // the image stream of a scan source
  size_t scanned_pos_ = 0;
  int fd_ = -1;
  bool created_fifo_ = false;
  std::string fifo_path_;
  friend struct sfile_access;
};

// Reads a source (file, URL, scan, ...) from start to end, `block` bytes at
// a time, handing each piece read to `each`; false stops the reading (with
// `why` left to `each`).  False with `why` "cannot be opened (n)" or "cannot
// be read (n)", n the I/O result, when the source fails.  Leaves no I/O
// result pending.
bool ReadSourceBlocks(const std::string& name, size_t block, const std::function<bool(std::string_view)>& each,
                      std::string& why);

// Name tests, posting nothing.
bool IsUrlName(std::string_view name);                 // the name contains "://"
sfile_kind SourceKindOfName(std::string_view name);     // 0 for an unknown scheme, 1 for ""
bool SourceExists(std::string_view name);              // SCAN and SCREENBMP always exist
bool IsPlainFile(std::string_view name);
// The upper-cased extension of a name's last part (".PNG"), "" without one;
// a URL's query and fragment are not part of it.
std::string UpperExtensionOfName(std::string_view name);

// The FIFO a pipe name stands for: "$XDG_RUNTIME_DIR/tessara/<name>" when
// that folder exists, else the private temporary folder
// "$TMPDIR/tessara-<uid>/<name>". Empty when the name could leave that
// folder (a "/", "." or ".." name) or no folder can be had.
std::string PipePathForName(std::string_view name);

// What the sources write to the log (opening failures of URLs and scans
// that are not available yet, pipe failures). Standard error until the host
// installs its log.
using source_log_hook = std::function<void(const std::string&)>;
void SetSourceLogHook(source_log_hook hook);
// Called when a "WPRN" source is closed (the job engine sets its default
// job's document name back).
void SetPrinterSourceCloseHook(std::function<void()> hook);
// Reads a scan source: the pages scanned, as one image stream in the format
// of the source's image extension; empty (with a log line) when nothing was
// scanned.  The scanner code lies above the sources: the program's start-up
// installs it, and without it a scan source fails with a log line.
using scan_source_reader = std::vector<uint8_t> (*)(sfile& f);
void InstallScanSource(scan_source_reader reader);

// Plain-file routines: the same calling style for ordinary files.
struct file_record {
  int fd = -1;
  int32_t record_size = 1;
  std::string name;
  ~file_record();
};
void FileAssign(file_record& f, std::string_view name);
void FileReset(file_record& f, int32_t record_size);    // open for reading
void FileRewrite(file_record& f, int32_t record_size);  // create for writing
void FileBlockRead(file_record& f, void* buffer, int32_t count, int32_t& got);
void FileBlockWrite(file_record& f, const void* buffer, int32_t count, int32_t& written);
void FileBlockWriteAll(file_record& f, const void* buffer, int32_t count);  // short write: I/O error
int64_t FilePosition(file_record& f);  // in records
int64_t FileSizeOf(file_record& f);    // in records
void TextFileClose(file_record& f);

}  // namespace tessara::input
