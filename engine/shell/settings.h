// The engine's two settings records and the item tables that fill them from
// ini files.  The text form of each item kind is shared with the
// configuration program that writes these files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessara::shell {

// Sections by index, as stored in the item tables.
enum IniSection : std::uint8_t {
  sec_Main, sec_Tessara, sec_Print, sec_Screen, sec_Comm, sec_Network, sec_Security,
  sec_Terminal, sec_Mouse, sec_FileTransfer, sec_Obsolete, sec_Events, sec_Profile,
  sec_ByType, sec_ByCustom, sec_Fax, sec_Fax32, sec_FaxMapi, sec_FaxWinFaxPro, sec_Email,
  sec_EmailCDO, sec_EmailMapi, sec_EmailOutlook, sec_EmailSMTP, sec_General, sec_Externals,
  sec_PCL,
};
inline constexpr std::size_t kIniSectionCount = 27;
extern const std::array<std::string_view, kIniSectionCount> IniSectionNames;

// Item kinds; the numbers are those of the files' shared format.
enum IniItemKind : std::uint8_t {
  ik_char = 0,          // one character
  ik_int32 = 1,
  ik_int16 = 2,
  ik_int32_hexdef = 3,  // int32 whose default is written "$hex"
  ik_uint16 = 4,
  ik_uint16_array = 5,  // key + element index
  ik_short_string = 6,  // at most 255 characters
  ik_byte = 7,
  ik_boolean = 8,
  ik_pcl_mode = 9,      // byte: translate-pcl
  ik_real = 10,
  ik_hex_block = 11,    // fixed block, two hex digits per byte
  ik_password = 12,     // scrambled short string, two hex digits per byte
  ik_byte_list = 13,    // fixed block, comma list of decimal bytes
  ik_point = 14,        // key_x, key_y
  ik_rect = 15,         // key_top, key_left, key_bottom, key_right
  ik_zstring = 16,      // zero-terminated text of at most size bytes
  ik_record = 17,       // "text,int,b,b,b,int"
  ik_hex_string = 18,   // long byte string, two hex digits per byte
  ik_long_string = 19,
  ik_section_list = 20, // every key beginning with the stem: number -> text
};

struct IniPoint {
  std::int16_t x = 0, y = 0;
  bool operator==(const IniPoint&) const = default;
};
struct IniRect {
  std::int16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const IniRect&) const = default;
};
// Kind 17: two integers, three bytes and a short string.
struct IniRecord {
  std::int32_t first = 0;
  std::array<std::uint8_t, 3> bytes{};
  std::int32_t second = 0;
  std::string text;
  bool operator==(const IniRecord&) const = default;
};

struct int_string {
  std::int32_t number = 0;
  std::string text;
  bool operator==(const int_string&) const = default;
};
using int_string_array = std::vector<int_string>;

// The field an item fills.  The alternative is fixed by the kind (see
// ini_target_fits); tables are built through typed helpers so the two agree.
using IniTarget = std::variant<std::monostate,
                               char*,                      // 0
                               std::int32_t*,              // 1, 3
                               std::int16_t*,              // 2
                               std::uint16_t*,             // 4
                               std::span<std::uint16_t>,   // 5
                               std::string*,               // 6, 12, 18, 19
                               std::uint8_t*,              // 7, 9
                               bool*,                      // 8
                               double*,                    // 10
                               std::span<std::uint8_t>,    // 11, 13
                               IniPoint*,                  // 14
                               IniRect*,                   // 15
                               std::span<char>,            // 16
                               IniRecord*,                 // 17
                               int_string_array*>;         // 20

struct ini_item_type {
  std::uint8_t section = 0;      // index into IniSectionNames
  std::uint8_t flag = 0;         // 1: the writer omits the key when it equals the default
  std::string_view key;
  std::uint8_t kind = 0;         // IniItemKind
  IniTarget target;
  std::int32_t size = 0;         // bytes of the target for kinds 5, 11, 12, 13, 16
  std::string_view default_text; // same text form as the file
};
using TIniArray = std::vector<ini_item_type>;

// True when the target's type is the one the kind needs.
bool ini_target_fits(const ini_item_type& item);

// --- Program settings (tessara.ini) ----------------------------------------

struct DefaultsRecord {
  struct General {
    std::string fileext, overlayext, initext, profileext;
    std::string logname, logsvc;
    std::int32_t logmax = 0;
    bool logging = false, eventlogenabled = false;
    std::int32_t eventlogtype = 0;
    std::string eventlogname;
    std::int32_t eventlogmax = 0;
    std::string eventlogformat;
    bool debug = false, resetlog = false, minimize = false, useextprofiles = false,
         smartprint = false, toolbar = false, allowbangs = false, allowbangrun = false,
         quiet = false, pipe = false;
    std::int32_t runthreshold = 0;
    // The most pages and seconds a job may take (0 seconds: no limit), and
    // the tighter ones for jobs from outside the machine; past them it fails.
    std::int32_t maxpages = 65534, maxseconds = 0, outside_maxpages = 10000, outside_maxseconds = 600;
    std::string svcoverwrite;
    std::int32_t kiosk = 0, interactive = 0;
    std::string defaultpdfname, defaulttifname, defaultemfname, defaultscanname, defaultfaxname;
    std::string defaultoverlaydir, defaultinitdir, defaultoutputdir, defaultprofiledir,
        defaultnotesdir, defaultattdir, defaultlogdir;
    std::int32_t historysize = 0;
    std::string jobprofile;
    std::int32_t lookaheadbufsize = 0;
    // Seconds a printer may take to accept a connection, and to take data
    // or answer a request before the job fails.
    std::int32_t printerconnecttimeout = 0, printertimeout = 0;
    bool saveforall = false, saveforalldontask = false;
  } general;
  struct Externals {
    std::string objdespool, objftpdespool, objlisten, objlpd, objtessara, objservices,
        objwinfax, objfax32, objmapi, objcourlane, objcdo, objcdoconfig, objacrobat,
        objfaxcomserver, objfaxcomdocument, prdrwinfax, prdracrobat, prdrfax32,
        paramsdespool, paramsftpdespool, paramslisten, paramslpd, paramstessara;
  } externals;
  struct Fax {
    std::string defaulttype;
  } fax;
  struct Fax32 {
    std::string fromnumber, from, clsid, class_, coverpage, faxserver, faxserveratt;
    bool avoiddc = false;
  } fax32;
  struct FaxMapi {
    std::string fromnumber, from, clsid, class_, profile, coverpage;
  } fax_mapi;
  struct FaxWinFaxPro {
    std::string fromnumber, from, clsid, class_, coverpage;
  } fax_winfaxpro;
  struct Email {
    std::string defaulttype, bcc, cc, signature;
  } email;
  struct EmailCDO {
    std::string server, from, fromaddress;
    bool confirm = false;
  } email_cdo;
  struct EmailMapi {
    std::string profile, from, fromaddress;
    bool confirm = false;
  } email_mapi;
  struct EmailOutlook {
    std::string profile, from, fromaddress;
    bool confirm = false, html = false;
  } email_outlook;
  struct EmailSMTP {
    std::string server;
    std::int32_t port = 0;
    std::string from, fromaddress;
    bool auth = false;
    std::string user;
    std::string password;  // scrambled bytes
    bool confirm = false, html = false, ssl = false;
    std::int32_t sslport = 0;
  } email_smtp;
};

// --- Print profile ----------------------------------------------------------

struct ProfileRecord {
  struct Profile {
    std::uint8_t type = 0, subtype = 0;
    std::string overwrite, docname, username, outputdir, outputname;
    bool eject_at_end = false;
    std::string format, duplex, overlay, raw_name, raw_baud;
    bool delete_ = false, renamefile = false;
    std::string inputfilter, imagefilter;
    std::string psprinterport, psprinterdriver, psbinname, pspapername;
    std::int32_t pspapersize = 0, pspaperlength = 0, pspaperwidth = 0, psscale = 0,
                 pscopies = 0, pscollate = 0, psfirstpage = 0, pslastpage = 0,
                 psprintquality = 0, psorientation = 0, pscolor = 0, psduplex = 0,
                 pstruetypeoption = 0, psmarginbottom = 0, psmarginleft = 0,
                 psmarginright = 0, psmargintop = 0;
    bool despool = false, listen = false;
    std::string exttoreg;
    bool keepalive = false, waitforit = false, waitforfile = false, usedevfont = false,
         askforfiles = false;
  } profile;
  struct Print {
    std::string print_name;
    double printfont_height = 0, printfont_width = 0, ptr_margin_x = 0, ptr_margin_y = 0;
    std::string printfont_name;
    bool default_printer = false;
    std::string printer_device;
    std::array<std::uint8_t, 200> printer_devmode{};
    bool printtofile = false;
    std::string print_level;
    bool pdf_compress = false, pdf_ascii85 = false;
    std::string pdf_encryption;  // "aes256" or "rc4" (40-bit, for old readers)
    std::string wprn_charset;
    std::string devmode_extra;  // raw bytes
    bool wprn_bold = false, debug_print = false, logging = false;
    std::string printinit_file, spooler_setup, printfont_alt;
    std::string markup_env;  // environment variables the markup ENV tag may print
    std::string markup_base;  // the folder markup of jobs from outside the machine may read
    bool print_bidi_rtl = false;
    std::int32_t print_bidi_flags = 0;
    bool print_interactive = false, flush_spooler = false, flush_raw_print = false;
  } print;
  struct Tessara {
    bool tessara = false, auto_tab = false, nice_margins = false, zt_html = false,
         mini_pages = false;
    std::int32_t zt_switch_to = 0;
    bool guess_linage = false, print_preview = false;
    std::string previewoverlay;
    bool auto_orientation = false;
    std::uint8_t translate_pcl = 0;
    bool preview_zoom = false;
    IniPoint preview_org, preview_size;
    bool ink_enabled = false, ink_page1_only = false;
    std::int32_t ink_cursor = 0;
    bool pclbang = false;
    double pclbang_left = 0, pclbang_top = 0, pclbang_right = 0, pclbang_bottom = 0;
    std::int32_t pclbang_typeface = 0, splitjob = 0;
    bool chain_bangprint = false;
  } tessara;
  struct ByType {
    std::string type;
    bool override = false;
    std::string ext;
  } by_type;
  struct ByCustom {
    std::string program, params;
  } by_custom;
  struct Fax {
    std::string type, to, name, subject, notes, from, fromnumber, clsid, class_, profile,
        coverpage, faxserver, faxserveratt;
  } fax;
  struct Email {
    std::string type, server;
    std::int32_t port = 0;
    bool auth = false;
    std::string user;
    std::string password;  // scrambled bytes
    std::string fromaddress, from, profile, to, toname, subject, notes;
    bool html = false, confirm = false;
    std::string bcc, cc;
    bool ssl = false;
    std::int32_t sslport = 0;
    std::string signature;
    bool retain_emailed_files = false;
  } email;
  struct PCL {
    int_string_array pcl_typeface;
    std::string symbol_set;
    std::int32_t typeface_variable = 0, typeface_fixed = 0;
    bool ignore_bin = false;
    double vmi = 0, pitch = 0, pointsize = 0;
    std::int32_t line_term = 0;
  } pcl;
};

// The one instance of each, alive for the whole process.
extern DefaultsRecord ProgramDefaults;
extern ProfileRecord CurrentProfile;

// The constant tables, in reading order (115 and 145 items).
const TIniArray& SettingsTable();
const TIniArray& ProfileTable();

// Reads the items from an ini file into their targets.  With only_present
// false every item takes the file's value or its default (a missing file
// gives all defaults); with true only items whose keys occur are touched.
// An empty file name reads no file.  Returns true.
bool ReadIniTable(const std::string& fileName, std::span<const ini_item_type> items,
                  bool onlyPresent);

// Result of setting one item by name.
enum class SetKeyResult {
  not_found,  // no item has that key; nothing changed
  set,        // every item with that key was set
  bad_value,  // the value does not fit the item (a number was needed); nothing changed
};

// Sets every item of the table whose key equals name (case ignored) from a
// text value, as "!SET" and the command line do.
SetKeyResult SetDefaultsKey(std::string_view name, std::string_view value);
SetKeyResult SetProfileKey(std::string_view name, std::string_view value);
// The same over any table (tests, other records).
SetKeyResult SetTableKey(std::span<const ini_item_type> items, std::string_view name,
                         std::string_view value);

// The text form of an item's current value, as the configuration program
// writes it (one line per key: key=value).  Used for round trips and the
// "omit when default" rule.
std::vector<std::pair<std::string, std::string>> FormatIniItem(const ini_item_type& item);

}  // namespace tessara::shell
