// The PDF and TIFF set-up forms: a user edits the options of a "PDF://" or
// "TIF://" target before the job starts.  The reading and writing of the
// option text are kept apart from the form so that they can be checked
// alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessara::output {

struct pdf_setup_values {
  std::string file_name, title, subject, author, keywords, user, owner;
  bool print = false, modify = false, copy = false, add = false;
  std::vector<std::string> kept;  // items the form does not show, each with its "?"
};

struct tif_setup_values {
  std::string file_name, density, width, height;
  std::string format = "mono", compression = "group4";  // "" when the text names none of the list
  std::vector<std::string> kept;
};

inline constexpr const char* kTifFormats[] = {"color", "gray", "mono"};
inline constexpr const char* kTifCompressions[] = {"none", "packbits", "group31d", "group32d", "group4", "zlib", "lzw"};

// Reads a target text with its scheme ("PDF://name?title=..."); a text
// without the scheme gives empty values and keeps nothing.
pdf_setup_values ReadPdfSetup(const std::string& target);
tif_setup_values ReadTifSetup(const std::string& target);

// The option text (file name, then the items) the form hands back, or
// nullopt with the message the form shows (a value that is not a number, a
// value holding "?").  `given_name` is the file name when the edit is empty.
std::optional<std::string> WritePdfSetup(const pdf_setup_values& v, const std::string& given_name,
                                         std::string& message);
std::optional<std::string> WriteTifSetup(const tif_setup_values& v, const std::string& given_name,
                                         std::string& message);

enum class setup_result { ok, cancelled, not_shown };

// Shows the form for `target` (with its scheme); on ok `options` (without
// the scheme) is replaced by the result.  not_shown when no dialog can
// appear (why says).
setup_result ShowPdfSetup(const std::string& target, std::string& options, std::string& why);
setup_result ShowTifSetup(const std::string& target, std::string& options, std::string& why);

// What the option parsers call for a "?showdialog" target: the
// form for `options` (without the scheme).  False when the user cancelled;
// otherwise `options` holds the form's result without its "showdialog"
// item, or stands as given when no dialog could appear (logged).
bool RunSetupForm(bool pdf, std::string& options);

}  // namespace tessara::output
