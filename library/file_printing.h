// The library's own printers of files, pictures and metafile pages, its
// document print and its e-mail: what the zt_ exports call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessara::job {
class zt_job;
}

namespace tessara::library {

// zt_print_file: pictures and scans, metafiles, else PrintFileByType; the
// job is ended afterwards.  A ".manifest" names its files one a line, each
// printed so, each its own document (further ones under numbered names).
bool PrintFileExport(job::zt_job& job, const std::string& name, int encoding);
// What a zt_print_file of `name` reads, each as the name the reader opens:
// the file as named and as found; a call is a received job's when either
// is one's.  The files a list of the owner's names are judged each as it
// prints: a received one's is that job's, the owner's own keep everything.
std::vector<std::string> InputsOfFile(const std::string& name);
// One file (no manifest) as zt_print_file prints it, by what it holds:
// pictures and scans, metafiles and spool files page by page, anything else
// through PrintFileByType; the job is ended afterwards.  True when the job
// wrote it.
bool PrintFileAlone(job::zt_job& job, const std::string& name, int encoding);
// The file printer of the library: types the engine does not render go to
// SmartPrintFile.
bool PrintFileByType(job::zt_job& job, const std::string& name, int encoding);
// Pictures or a scan, one page per image; with separator sheets found by
// the scan control the pages are split into separate jobs.
bool PrintGraphicsFileSeparated(job::zt_job& job, const std::string& name, bool auto_turn);
// The pages (packed DIBs) by their kinds (PageKinds): a separator sheet
// ends the document and the next page starts a new one; the page counts of
// the separated jobs are kept for zt_get_page_counts.
bool PrintPagesByKind(job::zt_job& job, const std::vector<std::vector<uint8_t>>& pages, const std::vector<int>& kinds);
// One EMF as one page over the whole sheet.
bool PlayEmfPage(job::zt_job& job, std::span<const uint8_t> emf);
// The printer the job prints to (its open device, else the requested one,
// else the default destination).
std::string JobPrinterName(job::zt_job& job);

// SmartPrintFile: print and printto hand the file as it is to CUPS (a type
// CUPS has no filter for has no association: false); open gives it to
// xdg-open.  True when handed over.
bool SmartPrintFile(const std::string& file, const std::string& printer, bool open_only);
// The MIME type CUPS prints a file of this extension as; empty: none.
std::string PrintAssociation(const std::string& extension);

// Sends a print-init file (a file or a URL) to the job: all of it but its
// final run of line ends.
void ReadControlInitFile(job::zt_job& job, const std::string& name, int encoding);

// zt_print_document: one whole document from "?name=value" items.
int32_t PrintControlDocument(const std::string& items);

bool SetEmailSettings(const std::string& text);
bool SendEmailNow(const std::string& text);

}  // namespace tessara::library
