# Writes the man page tessara.1 from the engine's own help text:
#   cmake -DENGINE=<tessara> -DOUT=<tessara.1> -DVERSION=<x.y.z> -P make_manpage.cmake
# Each help line is a switch form padded to 28 columns and what it does; a
# line with a form only is another spelling of the switch above it.
execute_process(COMMAND "${ENGINE}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${ENGINE} --help ended with ${rc}")
endif()

function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(page ".TH TESSARA 1 \"\" \"tessara ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\ntessara \\- print\\-job engine: text, metafiles and spool files to printers, PDF and EMF\n")
string(APPEND page ".SH SYNOPSIS\n.B tessara\n[\\fIswitches\\fR] [\\fIfile\\fR ...]\n")
string(APPEND page ".SH DESCRIPTION\nEach run is one command line and one exit code. Switches begin with \\- or /, ")
string(APPEND page "are compared without regard to case, and \\-\\- ends them. A file name of \\- is standard input.\n")
string(APPEND page ".SH OPTIONS\n.TP\n.B \\-\\-help\nThis help on standard output (exit code 0).\n")
string(APPEND page ".TP\n.B \\-\\-version\nThe version line (exit code 0).\n")

# Lines one by one; the text holds no ";" that CMake would take as a list.
# An entry is a form with its text and the other spellings listed after it;
# it is written once the next entry begins, spellings first.
set(forms "")
set(text "")
macro(flush_entry)
  if(NOT forms STREQUAL "")
    string(APPEND page ".TP\n${forms}${text}\n")
  endif()
endmacro()
string(REPLACE "\n" ";" lines "${help}")
set(index 0)
foreach(line IN LISTS lines)
  math(EXPR index "${index} + 1")
  if(index LESS_EQUAL 2 OR line STREQUAL "")
    continue()  # the title and its rule
  endif()
  string(LENGTH "${line}" length)
  if(length GREATER 28)
    string(SUBSTRING "${line}" 0 28 form)
    string(SUBSTRING "${line}" 28 -1 what)
  else()
    set(form "${line}")
    set(what "")
  endif()
  string(STRIP "${form}" form)
  string(STRIP "${what}" what)
  roff_escape(form "${form}")
  roff_escape(what "${what}")
  if(what STREQUAL "" AND NOT forms STREQUAL "")
    string(APPEND forms ".TQ\n.B ${form}\n")
  else()
    flush_entry()
    set(forms ".B ${form}\n")
    set(text "${what}")
  endif()
endforeach()
flush_entry()

string(APPEND page ".SH EXIT STATUS\n0 done; 1 nothing to process or an unreadable input; 3 printer not accessible; ")
string(APPEND page "4 printing failed; 5 e\\-mail failed; 6 fax failed; 8 print by file type failed; ")
string(APPEND page "9 custom program failed; 10 extension registration failed; 12 bad command line or help shown; ")
string(APPEND page "13 listen failed; 14 nothing to watch; 17 socket hand\\-over failed; 22 fax cancelled; ")
string(APPEND page "23 cancelled; 26 subjob failed; 27 keep\\-alive input not deleted; 98 first block unreadable; ")
string(APPEND page "99 unexpected error.\n")
# Examples: the README's, each a command and what it does.
set(examples
  "tessara /NICEMARGINS /FPDF://./report.pdf report.txt|A host report into report.pdf, its text block centred with margins."
  "tessara -pOffice report.txt|The report printed on the CUPS queue Office (drawn pages, one PDF job)."
  "tessara /FEMF://./page.emf report.txt|One EMF file per page: page.emf, page002.emf, ..."
  "tessara /FTIF://./fax.tif?compression=group4 report.txt|Every page into one multi-page TIFF."
  "tessara /FPDF://./invoice.pdf invoice.ztml|A ZTML document (tags, fonts, tables) into PDF."
  "tessara -service=netprint|The service netprint of ztservices.ini: a listener or a watched folder."
  "tessara -q /FPDF://./out.pdf in.txt|Quiet: no progress lines and no dialogs, but a failure still prints one line with its reason.")
string(APPEND page ".SH EXAMPLES\n")
foreach(example IN LISTS examples)
  string(FIND "${example}" "|" bar)
  string(SUBSTRING "${example}" 0 ${bar} command)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${example}" ${bar} -1 what)
  roff_escape(command "${command}")
  string(APPEND page ".TP\n.B ${command}\n${what}\n")
endforeach()
string(APPEND page ".SH FILES\n\\fI$XDG_CONFIG_HOME/tessara\\fR: tessara.ini, ztservices.ini, *.profile; ")
string(APPEND page "\\fI/etc/tessara\\fR for all users.\n")
file(WRITE "${OUT}" "${page}")
