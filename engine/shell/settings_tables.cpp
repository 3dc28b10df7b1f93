// The item tables of tessara.ini and of profile files, in reading order.
// Each row: section, key, kind, target field and default text; rows flagged
// "written only when changed" are marked with kOmitDefault.
#include "engine/shell/settings.h"

namespace tessara::shell {

// Each table row holds the address of a field in one of these two objects, so reading a file or
// setting a key through a table writes here. A field keeps its in-class initializer only until
// such a read; for example, maxpages starts at 65534, the same text the table gives as its
// default.
DefaultsRecord ProgramDefaults;
// Every row of ProfileTable points into this single record (its Profile, Print, Tessara, ByType,
// ByCustom, Fax, Email and PCL parts). Loading another profile therefore overwrites the values
// left by the previous one: all of them with only_present false, or just the keys that occur with
// true.
ProfileRecord CurrentProfile;

// Indexed by ini_item_type::section, so the order must follow the IniSection enum exactly:
// sec_Main is 0 and names "Main", and sec_PCL is 26 and names "PCL". A new section needs an
// enumerator, a raised kIniSectionCount and a name at the same position; a missing initializer
// would leave an empty name rather than fail to compile.
const std::array<std::string_view, kIniSectionCount> IniSectionNames = {
    "Main",      "Tessara",      "Print",     "Screen",       "Comm",     "Network",
    "Security",  "Terminal",     "Mouse",     "FileTransfer", "Obsolete", "Events",
    "Profile",   "ByType",       "ByCustom",  "Fax",          "Fax32",    "FaxMapi",
    "FaxWinFaxPro", "Email",     "EmailCDO",  "EmailMapi",    "EmailOutlook", "EmailSMTP",
    "General",   "Externals",    "PCL",
};

namespace {

// Stored in ini_item_type::flag; with it the writer leaves a key out when its value equals the
// default text. Only the B, IH and R helpers and row() itself pass a flag; every other helper
// stores 0.
constexpr std::uint8_t kOmitDefault = 1;

// Typed row makers: the kind follows from the field's type, so a row cannot
// point a kind at a field of the wrong shape.
ini_item_type row(IniSection s, std::string_view key, IniItemKind kind, IniTarget t,
                  std::string_view def, std::uint8_t flag = 0, std::int32_t size = 0) {
  // The braces follow the member order of ini_item_type (section, flag, key, kind, target, size,
  // default_text), not this parameter order, where the default comes before flag and size comes
  // last. Section, flag and kind are all uint8_t and key and default_text are both string_view, so
  // a reordered member list would mix them without a compile error.
  return ini_item_type{static_cast<std::uint8_t>(s), flag, key, static_cast<std::uint8_t>(kind), t, size, def};
}
// Kind 8. Accepts kOmitDefault, which the print-bidi-rtl and print-interactive rows use.
ini_item_type B(IniSection s, std::string_view k, bool* f, std::string_view d, std::uint8_t flag = 0) {
  return row(s, k, ik_boolean, f, d, flag);
}
ini_item_type I(IniSection s, std::string_view k, std::int32_t* f, std::string_view d) {
  return row(s, k, ik_int32, f, d);
}
// Kind 3, with the same field type as I. Its default is text such as "$532", while zt-switch-to
// passes the plain decimal "2" through this same helper.
ini_item_type IH(IniSection s, std::string_view k, std::int32_t* f, std::string_view d, std::uint8_t flag = 0) {
  return row(s, k, ik_int32_hexdef, f, d, flag);
}
// Kind 6, capped at 255 characters by the format. An omitted default is an empty view, so an
// absent key gives empty text when only_present is false.
ini_item_type S(IniSection s, std::string_view k, std::string* f, std::string_view d = {}) {
  return row(s, k, ik_short_string, f, d);
}
// Kind 19, on the same std::string target as S and PW, for values not held to 255 characters, such
// as the fileext filter list and the folder paths.
ini_item_type L(IniSection s, std::string_view k, std::string* f, std::string_view d = {}) {
  return row(s, k, ik_long_string, f, d);
}
// Kind 7. The translate-pcl row also points at a uint8_t but calls row() directly to get kind 9.
ini_item_type Y(IniSection s, std::string_view k, std::uint8_t* f, std::string_view d) {
  return row(s, k, ik_byte, f, d);
}
// Kind 10, read into a double. The default text has the file's form, so "-1" for pclbang-right and
// "8" for VMI are plain decimals.
ini_item_type R(IniSection s, std::string_view k, double* f, std::string_view d, std::uint8_t flag = 0) {
  return row(s, k, ik_real, f, d, flag);
}
// Kind 12 with no default text. This is the only typed helper that stores a size, 256 on every
// password row; the span rows built through row() pass theirs explicitly.
ini_item_type PW(IniSection s, std::string_view k, std::string* f) {
  return row(s, k, ik_password, f, {}, 0, 256);
}
// Kind 14, which spreads over key_x and key_y. The single default text, "-32768" for both preview
// rows, serves both keys.
ini_item_type PT(IniSection s, std::string_view k, IniPoint* f, std::string_view d) {
  return row(s, k, ik_point, f, d);
}

// A '|'-separated list that alternates a description with its ';'-separated patterns; for example,
// "PCL files (*.pcl)|*.PCL" is one pair. It is the fileext default and goes through L.
constexpr std::string_view kFileExt =
    "Text files (*.txt, *.zt, *.ztml, *.)|*.TXT;*.ZT;*.ZTML;*.|"
    "Graphic files (*.bmp, *.gif, *.jpeg, *.jpg, *.tif, *.tiff)|*.BMP;*.GIF;*.JPEG;*.JPG;*.TIF;*.TIFF|"
    "Meta files (*.wmf, *.emf, *.spl)|*.WMF;*.EMF;*.SPL|PCL files (*.pcl)|*.PCL|"
    "TSV files (*.tsv)|*.TSV|All files (*.*)|*.*";
// Same description|pattern layout as kFileExt, without the text and TSV entries; it is the
// overlayext default.
constexpr std::string_view kOverlayExt =
    "Tessara files (*.zt, *.ztml)|*.ZT;*.ZTML|"
    "Graphic files (*.bmp, *.gif, *.jpeg, *.jpg, *.tif, *.tiff)|*.BMP;*.GIF;*.JPEG;*.JPG;*.TIF;*.TIFF|"
    "Meta files (*.wmf, *.emf, *.spl)|*.WMF;*.EMF;*.SPL|PCL files (*.pcl)|*.PCL|All files (*.*)|*.*";
// The initext default: two pairs, the second being "All files|*.*".
constexpr std::string_view kInitExt =
    "Tessara Init files (*.init, *.ztinit, *._init)|*.INIT;*._INIT;*.ZTINIT|All files|*.*";
// The profileext default: a single description|pattern pair.
constexpr std::string_view kProfileExt = "Tessara profile files (*.profile)|*.PROFILE";

// Fonts tried for each PCL typeface number; "auto" ends a list.
constexpr std::string_view kPclTypefaces =
    "0=LinePrinter,Courier,CourierPS,Courier New,auto|"
    "3=Courier,CourierPS,Courier New,auto|"
    "5=CG Times,Times New Roman,auto|"
    "6=Letter gothic,Lucida console,MS gothic,auto|"
    "7=Script,auto|"
    "8=Prestige,auto|"
    "15=Palatino,auto|"
    "17=CG Omega,auto|"
    "20=Coronet,auto|"
    "31=ITC Avant Garde Gothic,auto|"
    "72=Antique Olive,auto|"
    "101=Garamond,auto|"
    "194=Song,MS Song,auto|"
    "201=Marigold,auto|"
    "218=Arial,auto|"
    "517=Times,Times New Roman,auto|"
    "2622=MingLiu,auto|"
    "2632=MingLiu,auto";

// The references below only shorten the row lines: each helper stores &field, so every row points
// into ProgramDefaults. Several keys repeat across sections. "from" occurs in Fax32, FaxMapi,
// FaxWinFaxPro, EmailCDO, EmailMapi, EmailOutlook and EmailSMTP, and a by-name set changes every
// item with a matching key, so one "from" assignment reaches all seven.
TIniArray make_settings_table() {
  auto& g = ProgramDefaults.general;
  auto& x = ProgramDefaults.externals;
  auto& f32 = ProgramDefaults.fax32;
  auto& fm = ProgramDefaults.fax_mapi;
  auto& fw = ProgramDefaults.fax_winfaxpro;
  auto& e = ProgramDefaults.email;
  auto& ec = ProgramDefaults.email_cdo;
  auto& em = ProgramDefaults.email_mapi;
  auto& eo = ProgramDefaults.email_outlook;
  // The SMTP rows give port and sslport separate defaults, "25" and "465". The password row goes
  // through PW and has no default.
  auto& es = ProgramDefaults.email_smtp;
  // Shorthand for the two sections with the most rows; the remaining sections are written out in
  // full.
  const IniSection G = sec_General, X = sec_Externals;
  // The initializer list keeps this row order, which is the reading order. The General rows come
  // first, then Externals, then the fax and email groups.
  return {
      L(G, "fileext", &g.fileext, kFileExt),
      S(G, "overlayext", &g.overlayext, kOverlayExt),
      S(G, "initext", &g.initext, kInitExt),
      S(G, "profileext", &g.profileext, kProfileExt),
      S(G, "logname", &g.logname, "tessara.log"),
      S(G, "logsvc", &g.logsvc, "tessara.log"),
      I(G, "logmax", &g.logmax, "20480000"),
      B(G, "logging", &g.logging, "0"),
      B(G, "eventlogenabled", &g.eventlogenabled, "0"),
      I(G, "eventlogtype", &g.eventlogtype, "0"),
      S(G, "eventlogname", &g.eventlogname, "events.log"),
      I(G, "eventlogmax", &g.eventlogmax, "20480000"),
      L(G, "eventlogformat", &g.eventlogformat),
      B(G, "debug", &g.debug, "0"),
      B(G, "resetlog", &g.resetlog, "0"),
      B(G, "minimize", &g.minimize, "0"),
      B(G, "useextprofiles", &g.useextprofiles, "0"),
      B(G, "smartprint", &g.smartprint, "0"),
      B(G, "toolbar", &g.toolbar, "1"),
      B(G, "allowbangs", &g.allowbangs, "1"),
      B(G, "allowbangrun", &g.allowbangrun, "0"),
      I(G, "maxpages", &g.maxpages, "65534"),
      I(G, "maxseconds", &g.maxseconds, "0"),
      I(G, "outside-maxpages", &g.outside_maxpages, "10000"),
      I(G, "outside-maxseconds", &g.outside_maxseconds, "600"),
      B(G, "quiet", &g.quiet, "0"),
      B(G, "pipe", &g.pipe, "0"),
      I(G, "runthreshold", &g.runthreshold, "0"),
      S(G, "svcoverwrite", &g.svcoverwrite, "protect"),
      I(G, "kiosk", &g.kiosk, "0"),
      I(G, "interactive", &g.interactive, "0"),
      S(G, "defaultpdfname", &g.defaultpdfname, "Tessara_Output.pdf"),
      S(G, "defaulttifname", &g.defaulttifname, "Tessara_Output.tif"),
      S(G, "defaultemfname", &g.defaultemfname, "Tessara_Output.emf"),
      S(G, "defaultscanname", &g.defaultscanname, "Tessara_Output.bmp"),
      S(G, "defaultfaxname", &g.defaultfaxname, "Tessara_Output.tif"),
      L(G, "defaultoverlaydir", &g.defaultoverlaydir),
      L(G, "defaultinitdir", &g.defaultinitdir),
      L(G, "defaultoutputdir", &g.defaultoutputdir),
      L(G, "defaultprofiledir", &g.defaultprofiledir),
      L(G, "defaultnotesdir", &g.defaultnotesdir),
      L(G, "defaultattdir", &g.defaultattdir),
      L(G, "defaultlogdir", &g.defaultlogdir),
      I(G, "historysize", &g.historysize, "25"),
      S(G, "jobprofile", &g.jobprofile, "ztui.job"),
      I(G, "lookaheadbufsize", &g.lookaheadbufsize, "16384"),
      I(G, "printerconnecttimeout", &g.printerconnecttimeout, "5"),
      I(G, "printertimeout", &g.printertimeout, "300"),
      B(G, "saveforall", &g.saveforall, "0"),
      B(G, "saveforalldontask", &g.saveforalldontask, "0"),
      S(X, "objdespool", &x.objdespool, "ztdespool.exe"),
      S(X, "objftpdespool", &x.objftpdespool, "ztftpdespool.exe"),
      S(X, "objlisten", &x.objlisten, "ztlisten.exe"),
      S(X, "objlpd", &x.objlpd, "ztlpd.exe"),
      S(X, "objtessara", &x.objtessara, "tessara.exe"),
      S(X, "objservices", &x.objservices, "ztservices.exe"),
      S(X, "objwinfax", &x.objwinfax, "WinFax.SDKSend"),
      S(X, "objfax32", &x.objfax32, "winfax.dll"),
      S(X, "objmapi", &x.objmapi, "mapi32.dll"),
      S(X, "objcourlane", &x.objcourlane, "courlane.exe"),
      S(X, "objcdo", &x.objcdo, "CDO.Message"),
      S(X, "objcdoconfig", &x.objcdoconfig, "CDO.Configuration"),
      S(X, "objacrobat", &x.objacrobat, "PDFDistiller.PDFDistiller"),
      S(X, "objfaxcomserver", &x.objfaxcomserver, "FaxComEx.FaxServer"),
      S(X, "objfaxcomdocument", &x.objfaxcomdocument, "FaxComEx.FaxDocument"),
      S(X, "prdrwinfax", &x.prdrwinfax, "Winfax (Photo Quality)"),
      S(X, "prdracrobat", &x.prdracrobat),
      S(X, "prdrfax32", &x.prdrfax32, "fax"),
      S(X, "paramsdespool", &x.paramsdespool, "/minimize"),
      S(X, "paramsftpdespool", &x.paramsftpdespool, "/minimize"),
      S(X, "paramslisten", &x.paramslisten, "/minimize"),
      S(X, "paramslpd", &x.paramslpd, "/minimize"),
      S(X, "paramstessara", &x.paramstessara, "/minimize "),
      S(sec_Fax, "defaulttype", &ProgramDefaults.fax.defaulttype, "Fax32"),
      S(sec_Fax32, "fromnumber", &f32.fromnumber),
      S(sec_Fax32, "from", &f32.from),
      S(sec_Fax32, "clsid", &f32.clsid, "Tessara"),
      S(sec_Fax32, "class", &f32.class_, "Detect"),
      S(sec_Fax32, "coverpage", &f32.coverpage),
      S(sec_Fax32, "faxserver", &f32.faxserver),
      S(sec_Fax32, "faxserveratt", &f32.faxserveratt),
      B(sec_Fax32, "avoidDC", &f32.avoiddc, "0"),
      S(sec_FaxMapi, "fromnumber", &fm.fromnumber),
      S(sec_FaxMapi, "from", &fm.from),
      S(sec_FaxMapi, "clsid", &fm.clsid, "Tessara"),
      S(sec_FaxMapi, "class", &fm.class_, "Detect"),
      S(sec_FaxMapi, "profile", &fm.profile),
      S(sec_FaxMapi, "coverpage", &fm.coverpage),
      S(sec_FaxWinFaxPro, "fromnumber", &fw.fromnumber),
      S(sec_FaxWinFaxPro, "from", &fw.from),
      S(sec_FaxWinFaxPro, "clsid", &fw.clsid, "Tessara"),
      S(sec_FaxWinFaxPro, "class", &fw.class_, "Detect"),
      S(sec_FaxWinFaxPro, "coverpage", &fw.coverpage),
      S(sec_Email, "defaulttype", &e.defaulttype),
      L(sec_Email, "bcc", &e.bcc),
      L(sec_Email, "cc", &e.cc),
      L(sec_Email, "signature", &e.signature),
      S(sec_EmailCDO, "server", &ec.server),
      S(sec_EmailCDO, "from", &ec.from),
      S(sec_EmailCDO, "fromaddress", &ec.fromaddress),
      B(sec_EmailCDO, "confirm", &ec.confirm, "0"),
      S(sec_EmailMapi, "profile", &em.profile),
      S(sec_EmailMapi, "from", &em.from),
      S(sec_EmailMapi, "fromaddress", &em.fromaddress),
      B(sec_EmailMapi, "confirm", &em.confirm, "0"),
      S(sec_EmailOutlook, "profile", &eo.profile),
      S(sec_EmailOutlook, "from", &eo.from),
      S(sec_EmailOutlook, "fromaddress", &eo.fromaddress),
      B(sec_EmailOutlook, "confirm", &eo.confirm, "0"),
      B(sec_EmailOutlook, "html", &eo.html, "0"),
      S(sec_EmailSMTP, "server", &es.server),
      I(sec_EmailSMTP, "port", &es.port, "25"),
      S(sec_EmailSMTP, "from", &es.from),
      S(sec_EmailSMTP, "fromaddress", &es.fromaddress),
      B(sec_EmailSMTP, "auth", &es.auth, "0"),
      S(sec_EmailSMTP, "user", &es.user),
      PW(sec_EmailSMTP, "password", &es.password),
      B(sec_EmailSMTP, "confirm", &es.confirm, "0"),
      B(sec_EmailSMTP, "html", &es.html, "0"),
      B(sec_EmailSMTP, "ssl", &es.ssl, "0"),
      I(sec_EmailSMTP, "sslport", &es.sslport, "465"),
  };
}

// The sections here interleave. The Tessara "tessara" row sits among the Print rows, and the
// Profile rows resume after the Tessara block, so the order is the reading order rather than a
// grouping by section. Rows whose kind no typed helper gives (hex block, hex string, pcl mode,
// section list) call row() directly.
TIniArray make_profile_table() {
  auto& p = CurrentProfile.profile;
  // The printer-devmode row passes a span over the 200-byte array together with size 200, so a
  // full value is 400 hex digits at two per byte. devmode-extra is a hex string of any length kept
  // in a std::string.
  auto& r = CurrentProfile.print;
  // preview_org and preview_size are IniPoints read through PT. translate_pcl is the one byte
  // field read as kind 9.
  auto& t = CurrentProfile.tessara;
  // The "type" key occurs in Profile (a byte), ByType, Fax and Email, so a by-name set of "type"
  // reaches all four rows, one of which needs a number.
  auto& f = CurrentProfile.fax;
  auto& e = CurrentProfile.email;
  // The pcl-typeface- row is a section list: every key starting with that stem becomes a number
  // and text pair in pcl_typeface. Its default, kPclTypefaces, gives one '|'-separated entry per
  // typeface; for example, "5=CG Times,Times New Roman,auto" pairs 5 with the fonts to try in
  // order.
  auto& c = CurrentProfile.pcl;
  // Shorthand for the sections used most; ByType, ByCustom and PCL are written out in full.
  const IniSection P = sec_Profile, PR = sec_Print, T = sec_Tessara, F = sec_Fax, E = sec_Email;
  return {
      Y(P, "type", &p.type, "0"),
      Y(P, "subtype", &p.subtype, "0"),
      S(P, "overwrite", &p.overwrite, "Overwrite"),
      S(P, "docname", &p.docname),
      S(P, "username", &p.username),
      L(P, "outputdir", &p.outputdir),
      L(P, "outputname", &p.outputname),
      S(PR, "print-name", &r.print_name),
      R(PR, "printfont-height", &r.printfont_height, "0"),
      R(PR, "printfont-width", &r.printfont_width, "0"),
      R(PR, "ptr-margin-x", &r.ptr_margin_x, "0", kOmitDefault),
      R(PR, "ptr-margin-y", &r.ptr_margin_y, "0", kOmitDefault),
      S(PR, "printfont-name", &r.printfont_name, "Courier New"),
      B(PR, "default-printer", &r.default_printer, "1"),
      S(PR, "printer-device", &r.printer_device),
      row(PR, "printer-devmode", ik_hex_block, std::span<std::uint8_t>(r.printer_devmode), {}, 0,
          static_cast<std::int32_t>(r.printer_devmode.size())),
      B(PR, "printtofile", &r.printtofile, "0"),
      S(PR, "print-level", &r.print_level),
      B(PR, "pdf-compress", &r.pdf_compress, "1"),
      B(PR, "pdf-Ascii85", &r.pdf_ascii85, "0"),
      S(PR, "pdf-encryption", &r.pdf_encryption, "aes256"),
      B(T, "tessara", &t.tessara, "1"),
      S(PR, "wprn-charset", &r.wprn_charset),
      row(PR, "devmode-extra", ik_hex_string, &r.devmode_extra, {}),
      B(PR, "wprn-bold", &r.wprn_bold, "0"),
      B(PR, "debug-print", &r.debug_print, "0"),
      B(PR, "logging", &r.logging, "0"),
      S(PR, "printinit-file", &r.printinit_file),
      S(PR, "spooler-setup", &r.spooler_setup),
      S(PR, "printfont-alt", &r.printfont_alt, "Auto"),
      S(PR, "markup-env", &r.markup_env),
      S(PR, "markup-base", &r.markup_base),
      B(PR, "print-bidi-rtl", &r.print_bidi_rtl, "0", kOmitDefault),
      IH(PR, "print-bidi-flags", &r.print_bidi_flags, "$532", kOmitDefault),
      B(PR, "print-interactive", &r.print_interactive, "0", kOmitDefault),
      B(PR, "flush-spooler", &r.flush_spooler, "0"),
      B(PR, "flush-raw-print", &r.flush_raw_print, "0"),
      B(T, "auto-tab", &t.auto_tab, "1"),
      B(T, "nice-margins", &t.nice_margins, "0"),
      B(T, "zt-html", &t.zt_html, "0"),
      B(T, "mini-pages", &t.mini_pages, "0"),
      IH(T, "zt-switch-to", &t.zt_switch_to, "2", kOmitDefault),
      B(T, "guess-linage", &t.guess_linage, "1"),
      B(T, "print-preview", &t.print_preview, "0"),
      S(T, "previewoverlay", &t.previewoverlay),
      B(T, "auto-orientation", &t.auto_orientation, "0"),
      row(T, "translate-pcl", ik_pcl_mode, &t.translate_pcl, "0"),
      B(T, "preview-zoom", &t.preview_zoom, "0"),
      PT(T, "preview-org", &t.preview_org, "-32768"),
      PT(T, "preview-size", &t.preview_size, "-32768"),
      B(T, "ink-enabled", &t.ink_enabled, "0"),
      B(T, "ink-page1-only", &t.ink_page1_only, "0"),
      I(T, "ink-cursor", &t.ink_cursor, "2"),
      B(T, "pclbang", &t.pclbang, "0"),
      R(T, "pclbang-left", &t.pclbang_left, "0"),
      R(T, "pclbang-top", &t.pclbang_top, "0"),
      R(T, "pclbang-right", &t.pclbang_right, "-1"),
      R(T, "pclbang-bottom", &t.pclbang_bottom, "-1"),
      I(T, "pclbang-typeface", &t.pclbang_typeface, "-1"),
      I(T, "splitjob", &t.splitjob, "0"),
      B(T, "chain-bangprint", &t.chain_bangprint, "0"),
      B(P, "eject-at-end", &p.eject_at_end, "0"),
      S(P, "format", &p.format),
      S(P, "duplex", &p.duplex, "Auto"),
      S(P, "overlay", &p.overlay),
      S(P, "raw-name", &p.raw_name),
      S(P, "raw-baud", &p.raw_baud),
      B(P, "delete", &p.delete_, "0"),
      B(P, "renamefile", &p.renamefile, "0"),
      L(P, "InputFilter", &p.inputfilter),
      L(P, "ImageFilter", &p.imagefilter),
      S(P, "psprinterport", &p.psprinterport),
      S(P, "psprinterdriver", &p.psprinterdriver),
      S(P, "psbinname", &p.psbinname),
      S(P, "pspapername", &p.pspapername),
      I(P, "pspapersize", &p.pspapersize, "0"),
      I(P, "pspaperlength", &p.pspaperlength, "0"),
      I(P, "pspaperwidth", &p.pspaperwidth, "0"),
      I(P, "psscale", &p.psscale, "0"),
      I(P, "pscopies", &p.pscopies, "0"),
      I(P, "pscollate", &p.pscollate, "-1"),
      I(P, "psfirstpage", &p.psfirstpage, "-1"),
      I(P, "pslastpage", &p.pslastpage, "-1"),
      I(P, "psprintquality", &p.psprintquality, "0"),
      I(P, "psorientation", &p.psorientation, "0"),
      I(P, "pscolor", &p.pscolor, "0"),
      I(P, "psduplex", &p.psduplex, "0"),
      I(P, "pstruetypeoption", &p.pstruetypeoption, "0"),
      I(P, "psmarginbottom", &p.psmarginbottom, "0"),
      I(P, "psmarginleft", &p.psmarginleft, "0"),
      I(P, "psmarginright", &p.psmarginright, "0"),
      I(P, "psmargintop", &p.psmargintop, "0"),
      B(P, "despool", &p.despool, "0"),
      B(P, "listen", &p.listen, "0"),
      S(P, "exttoreg", &p.exttoreg),
      B(P, "keepalive", &p.keepalive, "0"),
      B(P, "waitforit", &p.waitforit, "0"),
      B(P, "waitforfile", &p.waitforfile, "0"),
      B(P, "usedevfont", &p.usedevfont, "0"),
      B(P, "askforfiles", &p.askforfiles, "0"),
      S(sec_ByType, "type", &CurrentProfile.by_type.type, "printto"),
      B(sec_ByType, "override", &CurrentProfile.by_type.override, "0"),
      S(sec_ByType, "ext", &CurrentProfile.by_type.ext),
      S(sec_ByCustom, "program", &CurrentProfile.by_custom.program),
      L(sec_ByCustom, "params", &CurrentProfile.by_custom.params),
      S(F, "type", &f.type),
      S(F, "to", &f.to),
      S(F, "name", &f.name),
      S(F, "subject", &f.subject),
      L(F, "notes", &f.notes),
      S(F, "from", &f.from),
      S(F, "fromnumber", &f.fromnumber),
      S(F, "clsid", &f.clsid),
      S(F, "class", &f.class_),
      S(F, "profile", &f.profile),
      S(F, "coverpage", &f.coverpage),
      S(F, "faxserver", &f.faxserver),
      S(F, "faxserveratt", &f.faxserveratt),
      S(E, "type", &e.type),
      S(E, "server", &e.server),
      I(E, "port", &e.port, "0"),
      B(E, "auth", &e.auth, "0"),
      S(E, "user", &e.user),
      PW(E, "password", &e.password),
      S(E, "fromaddress", &e.fromaddress),
      S(E, "from", &e.from),
      S(E, "profile", &e.profile),
      L(E, "to", &e.to),
      S(E, "toname", &e.toname),
      S(E, "subject", &e.subject),
      L(E, "notes", &e.notes),
      B(E, "html", &e.html, "0"),
      B(E, "confirm", &e.confirm, "0"),
      L(E, "bcc", &e.bcc),
      L(E, "cc", &e.cc),
      B(E, "ssl", &e.ssl, "0"),
      I(E, "sslport", &e.sslport, "465"),
      L(E, "signature", &e.signature),
      B(E, "retain-emailed-files", &e.retain_emailed_files, "0"),
      row(sec_PCL, "pcl-typeface-", ik_section_list, &c.pcl_typeface, kPclTypefaces),
      L(sec_PCL, "symbol-set", &c.symbol_set, "8U"),
      I(sec_PCL, "typeface-variable", &c.typeface_variable, "16602"),
      I(sec_PCL, "typeface-fixed", &c.typeface_fixed, "4099"),
      B(sec_PCL, "ignore-bin", &c.ignore_bin, "0"),
      R(sec_PCL, "VMI", &c.vmi, "8"),
      R(sec_PCL, "pitch", &c.pitch, "10"),
      R(sec_PCL, "pointsize", &c.pointsize, "12"),
      I(sec_PCL, "line_term", &c.line_term, "2"),
  };
}

}  // namespace

// Built on the first call and kept for the rest of the process; C++ initializes a function-local
// static once, even when first calls run concurrently. The vector is const but its targets are
// not, so every read through it changes ProgramDefaults.
const TIniArray& SettingsTable() {
  static const TIniArray table = make_settings_table();
  return table;
}

// Built once in the same lazy way; its rows write into CurrentProfile, and every caller receives a
// reference to this single table.
const TIniArray& ProfileTable() {
  static const TIniArray table = make_profile_table();
  return table;
}

}  // namespace tessara::shell
