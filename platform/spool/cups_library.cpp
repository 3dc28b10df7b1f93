// The CUPS client library, opened on the first call into it.  It brings some
// thirty libraries with it (TLS, Kerberos, Avahi, D-Bus, systemd), which every
// run would otherwise load and bind at start-up, although only runs that talk
// to a print server need them.  These are libcups's own functions, forwarded;
// the header checks every signature.  A function the layer starts to call is
// added here, or the program does not link.
#include <cups/cups.h>

#include <cerrno>

#include "platform/loader/lazy_library.h"

namespace {

// Because it is constinit, this object is set up before any code runs, so a forwarder called
// during another file's static initialisation still finds it ready. The library itself is opened
// only on the first call into it.
constinit tessara::loader::LazyLibrary cups("libcups.so.2", "printing through CUPS");

// Without the library no request is ever made; the reason stands in for the
// server's error text.
const char* missing_reason() {
  // The reason is fetched on the first call only and kept for the whole process, so the pointer
  // returned below stays valid after the caller's statement ends. set_error and server_answers
  // append it to their messages.
  static const std::string reason = cups.error();
  return reason.c_str();
}

}  // namespace

// Each function below keeps libcups's own name and signature, so callers link against this file
// instead of libcups. The second argument is what the call returns when the library cannot be had,
// and it is left empty for void functions.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(cups, name, fallback, __VA_ARGS__)

extern "C" {

// Connections and errors.
const char* cupsServer(void) { FORWARD(cupsServer, missing_reason()); }
// With no library there is no server setting to change, so set_server becomes a no-op.
void cupsSetServer(const char* server) { FORWARD(cupsSetServer, , server); }
// This fallback is the same port that connect in cups_printer.cpp names in its "at localhost:631"
// message.
int ippPort(void) { FORWARD(ippPort, 631); }
http_encryption_t cupsEncryption(void) { FORWARD(cupsEncryption, HTTP_ENCRYPTION_IF_REQUESTED); }
http_t* httpConnect2(const char* host, int port, http_addrlist_t* addrlist, int family,
                     http_encryption_t encryption, int blocking, int msec, int* cancel) {
  // A null connection makes connect report kErrorSpoolerUnavailable with the server's name, so no
  // later call gets an unusable handle.
  FORWARD(httpConnect2, nullptr, host, port, addrlist, family, encryption, blocking, msec, cancel);
}
void httpSetTimeout(http_t* http, double timeout, http_timeout_cb_t cb, void* user_data) {
  FORWARD(httpSetTimeout, , http, timeout, cb, user_data);
}
void httpClose(http_t* http) { FORWARD(httpClose, , http); }
// code_for_last_ipp_error maps this status to kErrorSpoolerUnavailable, and named_dest does the
// same for a missing destination. Every failed request then reads as an absent server.
ipp_status_t cupsLastError(void) { FORWARD(cupsLastError, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE); }
const char* cupsLastErrorString(void) { FORWARD(cupsLastErrorString, missing_reason()); }

// Destinations and what they support.
int cupsGetDests2(http_t* http, cups_dest_t** dests) { FORWARD(cupsGetDests2, 0, http, dests); }
cups_dest_t* cupsGetNamedDest(http_t* http, const char* name, const char* instance) {
  FORWARD(cupsGetNamedDest, nullptr, http, name, instance);
}
void cupsFreeDests(int num_dests, cups_dest_t* dests) { FORWARD(cupsFreeDests, , num_dests, dests); }
cups_dinfo_t* cupsCopyDestInfo(http_t* http, cups_dest_t* dest) {
  FORWARD(cupsCopyDestInfo, nullptr, http, dest);
}
void cupsFreeDestInfo(cups_dinfo_t* dinfo) { FORWARD(cupsFreeDestInfo, , dinfo); }
ipp_attribute_t* cupsFindDestDefault(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo,
                                     const char* option) {
  FORWARD(cupsFindDestDefault, nullptr, http, dest, dinfo, option);
}
ipp_attribute_t* cupsFindDestReady(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo,
                                   const char* option) {
  FORWARD(cupsFindDestReady, nullptr, http, dest, dinfo, option);
}
ipp_attribute_t* cupsFindDestSupported(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo,
                                       const char* option) {
  FORWARD(cupsFindDestSupported, nullptr, http, dest, dinfo, option);
}
int cupsGetDestMediaDefault(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, unsigned flags,
                            cups_size_t* size) {
  FORWARD(cupsGetDestMediaDefault, 0, http, dest, dinfo, flags, size);
}
int cupsGetDestMediaCount(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, unsigned flags) {
  FORWARD(cupsGetDestMediaCount, 0, http, dest, dinfo, flags);
}
int cupsGetDestMediaByIndex(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, int n,
                            unsigned flags, cups_size_t* size) {
  FORWARD(cupsGetDestMediaByIndex, 0, http, dest, dinfo, n, flags, size);
}

// Options.
int cupsAddOption(const char* name, const char* value, int num_options, cups_option_t** options) {
  // Returning the count unchanged keeps it in step with the options array, which gets nothing
  // added. cupsFreeOptions later frees exactly what is there.
  FORWARD(cupsAddOption, num_options, name, value, num_options, options);
}
const char* cupsGetOption(const char* name, int num_options, cups_option_t* options) {
  FORWARD(cupsGetOption, nullptr, name, num_options, options);
}
void cupsFreeOptions(int num_options, cups_option_t* options) {
  FORWARD(cupsFreeOptions, , num_options, options);
}
void cupsEncodeOptions2(ipp_t* ipp, int num_options, cups_option_t* options, ipp_tag_t group_tag) {
  FORWARD(cupsEncodeOptions2, , ipp, num_options, options, group_tag);
}

// Jobs.
int cupsCreateJob(http_t* http, const char* name, const char* title, int num_options,
                  cups_option_t* options) {
  // RawJob::start and create_job treat an id of 0 as failure, and then read cupsLastError for the
  // error code.
  FORWARD(cupsCreateJob, 0, http, name, title, num_options, options);
}
http_status_t cupsStartDocument(http_t* http, const char* name, int job_id, const char* docname,
                                const char* format, int last_document) {
  // Any status other than HTTP_STATUS_CONTINUE makes RawJob::start and RawJob::write report
  // kErrorWriteFault.
  FORWARD(cupsStartDocument, HTTP_STATUS_ERROR, http, name, job_id, docname, format, last_document);
}
http_status_t cupsWriteRequestData(http_t* http, const char* buffer, size_t length) {
  FORWARD(cupsWriteRequestData, HTTP_STATUS_ERROR, http, buffer, length);
}
ipp_status_t cupsFinishDocument(http_t* http, const char* name) {
  // This status sorts above IPP_STATUS_OK_EVENTS_COMPLETE, so RawJob::finish treats the document
  // as failed.
  FORWARD(cupsFinishDocument, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, http, name);
}
ipp_status_t cupsCancelJob2(http_t* http, const char* name, int job_id, int purge) {
  FORWARD(cupsCancelJob2, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, http, name, job_id, purge);
}
int cupsPrintFile2(http_t* http, const char* name, const char* filename, const char* title,
                   int num_options, cups_option_t* options) {
  FORWARD(cupsPrintFile2, 0, http, name, filename, title, num_options, options);
}
int cupsGetJobs2(http_t* http, cups_job_t** jobs, const char* name, int myjobs, int whichjobs) {
  // list_jobs takes a negative count as a failed request and returns no jobs. A count of 0 would
  // instead mean an empty queue.
  FORWARD(cupsGetJobs2, -1, http, jobs, name, myjobs, whichjobs);
}
void cupsFreeJobs(int num_jobs, cups_job_t* jobs) { FORWARD(cupsFreeJobs, , num_jobs, jobs); }

// Attributes of the answers.
ipp_attribute_t* ippFindAttribute(ipp_t* ipp, const char* name, ipp_tag_t value_tag) {
  FORWARD(ippFindAttribute, nullptr, ipp, name, value_tag);
}
ipp_attribute_t* ippFindNextAttribute(ipp_t* ipp, const char* name, ipp_tag_t value_tag) {
  FORWARD(ippFindNextAttribute, nullptr, ipp, name, value_tag);
}
// IPP_TAG_ZERO matches none of the tags the callers test for: integer, enum, resolution or
// collection. Every attribute is therefore skipped.
ipp_tag_t ippGetValueTag(ipp_attribute_t* attr) { FORWARD(ippGetValueTag, IPP_TAG_ZERO, attr); }
const char* ippGetName(ipp_attribute_t* attr) { FORWARD(ippGetName, nullptr, attr); }
int ippGetCount(ipp_attribute_t* attr) { FORWARD(ippGetCount, 0, attr); }
int ippGetInteger(ipp_attribute_t* attr, int element) { FORWARD(ippGetInteger, 0, attr, element); }
int ippGetRange(ipp_attribute_t* attr, int element, int* upper) {
  FORWARD(ippGetRange, 0, attr, element, upper);
}
int ippGetResolution(ipp_attribute_t* attr, int element, int* yres, ipp_res_t* units) {
  FORWARD(ippGetResolution, 0, attr, element, yres, units);
}
const char* ippGetString(ipp_attribute_t* attr, int element, const char** language) {
  FORWARD(ippGetString, nullptr, attr, element, language);
}
ipp_t* ippGetCollection(ipp_attribute_t* attr, int element) {
  FORWARD(ippGetCollection, nullptr, attr, element);
}

// Requests of our own.
ipp_t* ippNewRequest(ipp_op_t op) { FORWARD(ippNewRequest, nullptr, op); }
ipp_attribute_t* ippAddString(ipp_t* ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name,
                              const char* language, const char* value) {
  FORWARD(ippAddString, nullptr, ipp, group, value_tag, name, language, value);
}
ipp_attribute_t* ippAddInteger(ipp_t* ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name, int value) {
  FORWARD(ippAddInteger, nullptr, ipp, group, value_tag, name, value);
}
// cupsUser fills requesting-user-name. own_user falls back to it when getpwuid_r fails.
const char* cupsUser(void) { FORWARD(cupsUser, "anonymous"); }
void cupsSetUser(const char* user) { FORWARD(cupsSetUser, , user); }
// In media_names, a null language counts as having no catalogue, so sizes keep their PPD names.
cups_lang_t* cupsLangDefault(void) { FORWARD(cupsLangDefault, nullptr); }
pwg_media_t* pwgMediaForPWG(const char* pwg) { FORWARD(pwgMediaForPWG, nullptr, pwg); }
int cupsGetDestMediaByName(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, const char* media, unsigned flags,
                           cups_size_t* size) {
  // A result of 0 sends media_names down the path for queues without their own media list. There
  // it builds the size from pwgMediaForPWG, which is also null here, so width and length become 0.
  FORWARD(cupsGetDestMediaByName, 0, http, dest, dinfo, media, flags, size);
}
const char* cupsLocalizeDestMedia(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, unsigned flags,
                                  cups_size_t* size) {
  // A null result leaves the PWG or PPD name as it was.
  FORWARD(cupsLocalizeDestMedia, nullptr, http, dest, dinfo, flags, size);
}
ipp_attribute_t* ippAddStrings(ipp_t* ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name, int num_values,
                               const char* language, const char* const* values) {
  FORWARD(ippAddStrings, nullptr, ipp, group, value_tag, name, num_values, language, values);
}
ipp_t* cupsDoRequest(http_t* http, ipp_t* request, const char* resource) {
  FORWARD(cupsDoRequest, nullptr, http, request, resource);
}
void ippDelete(ipp_t* ipp) { FORWARD(ippDelete, , ipp); }
// server_answers passes a nonzero value to strerror. ENOSYS ("function not implemented") therefore
// appears in the message, where 0 would add no reason at all.
int httpError(http_t* http) { FORWARD(httpError, ENOSYS, http); }

}  // extern "C"
