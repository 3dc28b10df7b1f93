"""A program of a service's owner that prints a job's file through
libztdll.so, as a Spawn= program of an LPD queue does with %1.

    library_host.py LIBRARY ENTRY OUTPUT_FOLDER FILE

ENTRY is the export the file goes through: "file" (zt_print_file), "text"
(its bytes through zt_print_text, then zt_flush), "document"
(zt_print_document with the file as mainurl).  The output is
PDF://OUTPUT_FOLDER/lib-ENTRY-NAME.pdf, NAME the file's name; "document" prints
to the job's printer.  Exits 0 when the library said it printed, else 1."""
import ctypes
import os
import sys

library, entry, folder, name = sys.argv[1:5]
lib = ctypes.CDLL(library)


def text(value):
    data = value.encode("utf-8", "surrogateescape")
    return data, len(data)


if entry == "document":
    ok = lib.zt_print_document(*text("?mainurl=" + name + "?debug=1"))
else:
    target = "PDF://" + os.path.join(folder, "lib-" + entry + "-" + os.path.basename(name) + ".pdf")
    lib.zt_set_output(*text(target))
    if entry == "file":
        ok = lib.zt_print_file(*text(name), 3)
    else:
        with open(name, "rb") as f:
            data = f.read()
        ok = lib.zt_print_text(data, len(data), 3) and lib.zt_flush() == -1
sys.exit(0 if ok else 1)
