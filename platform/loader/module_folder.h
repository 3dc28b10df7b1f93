// Where the code of a running program lives: the folder of the executable
// or shared library that holds a given address.  A library loaded into
// another program (libztdll.so in a Python process, say) finds the files it
// ships with beside itself, not beside that program.
#pragma once

#include <string>

namespace tessara::loader {

// The folder (with a trailing "/") of the module holding `address`; the
// folder of the running program when that cannot be told; "" when neither.
std::string module_folder(const void* address);

// The folder of the running program itself (/proc/self/exe), or "".
std::string program_folder();

}  // namespace tessara::loader
